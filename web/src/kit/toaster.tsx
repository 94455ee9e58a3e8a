import { Toaster as Sonner } from "sonner";

export { toast } from "sonner";

export function Toaster() {
  return (
    <Sonner
      theme="system"
      richColors
      visibleToasts={3}
      duration={4000}
      position="bottom-right"
      mobileOffset={16}
      offset={24}
      className="kit-toaster"
      style={{ "--border-radius": "var(--radius)" } as React.CSSProperties}
      toastOptions={{ className: "kit-toast" }}
    />
  );
}
