// A stand-in for the native side: answers the page's calls through the same script message
// handler the web view offers, records every call, and delivers channel messages.

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

type Answer = (args: Record<string, unknown>, call: Call) => unknown;

interface Receiver {
  deliver(id: number, message: unknown): void;
  end(id: number): void;
}

export interface FakeNative {
  calls: Call[];
  on(cmd: string, answer: Answer): void;
  callsOf(cmd: string): Call[];
  /** Sends a message on the channel passed as `progressChannel` of a call. */
  send(call: Call, message: unknown): void;
  end(call: Call): void;
}

/** A promise with its settle functions, to hold an answer back until a test releases it. */
export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** A rejection as the native side sends it. */
export class Rejection {
  constructor(readonly error: unknown) {}
}

export function installFakeNative(): FakeNative {
  const answers = new Map<string, Answer>();
  const calls: Call[] = [];
  const page = globalThis as unknown as { webkit?: unknown; __solmereIpc: Receiver };
  page.webkit = {
    messageHandlers: {
      invoke: {
        postMessage: async (message: string) => {
          const call = JSON.parse(message) as Call;
          call.args ??= {};
          calls.push(call);
          const answer = answers.get(call.cmd);
          if (!answer) return JSON.stringify({ ok: false, error: `no fake answer for ${call.cmd}` });
          try {
            const value = await answer(call.args, call);
            if (value instanceof Rejection) return JSON.stringify({ ok: false, error: value.error });
            return JSON.stringify({ ok: true, value: value ?? null });
          } catch (failure) {
            return JSON.stringify({ ok: false, error: failure instanceof Error ? failure.message : failure });
          }
        },
      },
    },
  };
  const channelId = (call: Call) => Number(String(call.args.progressChannel).replace("__CHANNEL__:", ""));
  return {
    calls,
    on: (cmd, answer) => answers.set(cmd, answer),
    callsOf: (cmd) => calls.filter((call) => call.cmd === cmd),
    send: (call, message) => page.__solmereIpc.deliver(channelId(call), message),
    end: (call) => page.__solmereIpc.end(channelId(call)),
  };
}
