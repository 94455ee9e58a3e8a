import hubMark from "@/assets/hub-mark.svg";

export function LoadingScreen() {
  return (
    <main className="hub-backdrop flex min-h-screen w-full flex-col items-center text-white">
      <header className="pt-10">
        {/* The maker logo lives at the page root and is referenced relative to it. */}
        <img src="logo.png" alt="Tervalune" className="h-auto w-44 opacity-90" />
      </header>

      <section className="flex flex-1 flex-col items-center justify-center gap-6 pb-24">
        <img
          src={hubMark}
          alt=""
          className="size-36 drop-shadow-[0_8px_32px_rgba(247,185,77,0.25)]"
        />
        <h1 className="text-center text-2xl font-medium tracking-wide text-zinc-50">
          Tervalune Solmere Hub
        </h1>
        <p role="status" className="flex items-center gap-2 text-sm text-zinc-300">
          <span
            aria-hidden="true"
            className="inline-block size-3.5 rounded-full border-2 border-zinc-500 border-t-zinc-100 motion-safe:animate-spin"
          />
          Loading applications…
        </p>
      </section>
    </main>
  );
}
