// The page's own interface to the native side. Nothing is injected into the page: calls go
// through the web view's script message handler "invoke", whose reply is the JSON text of
// an envelope {ok: true, value} or {ok: false, error}; channel messages arrive through the receiver
// installed below, in the order the native side sent them.
// A call is posted as the JSON text of {cmd, args}: the native side reads one string and parses
// it once, which for large arguments is far cheaper than receiving a script object. Byte
// bodies go as {cmd, bytes} with one character per byte (U+0000 to U+00FF): typed arrays do
// not cross to the native side as such, and an array of numbers costs a number per byte.

export type InvokeArgs = Record<string, unknown> | ArrayBuffer | Uint8Array;

interface Envelope {
  ok: boolean;
  value?: unknown;
  error?: unknown;
}

interface MessageHandler {
  postMessage(message: unknown): Promise<unknown>;
}

interface NativeWindow {
  webkit?: { messageHandlers?: { invoke?: MessageHandler } };
  __solmereIpc?: ChannelReceiver;
}

interface ChannelReceiver {
  deliver(id: number, message: unknown): void;
  end(id: number): void;
}

const CHANNEL_PREFIX = "__CHANNEL__:";
const channels = new Map<number, Channel<unknown>>();
let nextChannelId = 1;

function nativeWindow(): NativeWindow {
  return globalThis as unknown as NativeWindow;
}

function handler(): MessageHandler {
  const invokeHandler = nativeWindow().webkit?.messageHandlers?.invoke;
  if (!invokeHandler) throw new Error("the native bridge is not available");
  return invokeHandler;
}

const CHUNK = 0x8000;

/** One character per byte, each with the byte's value as its code. */
export function charCodesOf(bytes: Uint8Array): string {
  const parts: string[] = [];
  for (let at = 0; at < bytes.length; at += CHUNK) {
    parts.push(String.fromCharCode(...bytes.subarray(at, at + CHUNK)));
  }
  return parts.join("");
}

function requestBody(cmd: string, args: InvokeArgs): unknown {
  if (args instanceof ArrayBuffer || args instanceof Uint8Array) {
    return { cmd, bytes: charCodesOf(args instanceof Uint8Array ? args : new Uint8Array(args)) };
  }
  // Channels and other values with toJSON are sent in their JSON form.
  return JSON.stringify({ cmd, args });
}

/** The channels among the arguments of a call, at any depth. */
function channelsIn(value: unknown, found: Channel<unknown>[] = []): Channel<unknown>[] {
  if (value instanceof Channel) {
    found.push(value);
  } else if (value !== null && typeof value === "object" && !(value instanceof ArrayBuffer) && !ArrayBuffer.isView(value)) {
    for (const member of Object.values(value)) channelsIn(member, found);
  }
  return found;
}

async function post<T>(cmd: string, args: InvokeArgs): Promise<T> {
  const text = await handler().postMessage(requestBody(cmd, args));
  const reply = (typeof text === "string" ? JSON.parse(text) : text) as Envelope;
  if (reply && reply.ok) return reply.value as T;
  throw reply ? reply.error : new Error("the native side gave no answer");
}

/**
 * Calls a native command; resolves with its JSON result or rejects with its JSON error.
 * When the call fails, the channels passed with it are released at once: the native side
 * either never took them (no bridge, a request that could not be sent, an unknown command,
 * refused arguments), and so never releases them itself, or is done with them.
 */
export async function invoke<T>(cmd: string, args: InvokeArgs = {}): Promise<T> {
  try {
    return await post<T>(cmd, args);
  } catch (failure) {
    for (const channel of channelsIn(args)) channel.end();
    throw failure;
  }
}

/** A progress channel: pass it as a command argument; its messages reach `onmessage` in order. */
export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void;
  /** Resolves once the channel is released (by the native side, or with its failed call): no message follows. */
  readonly closed: Promise<void>;
  #close!: () => void;
  #isClosed = false;

  constructor(onmessage: (message: T) => void = () => {}) {
    this.id = nextChannelId;
    nextChannelId = nextChannelId >= 0xffffffff ? 1 : nextChannelId + 1;
    this.onmessage = onmessage;
    this.closed = new Promise((resolve) => {
      this.#close = resolve;
    });
    channels.set(this.id, this as Channel<unknown>);
  }

  get isClosed(): boolean {
    return this.#isClosed;
  }

  toJSON(): string {
    return `${CHANNEL_PREFIX}${this.id}`;
  }

  /** @internal */
  receive(message: unknown): void {
    if (!this.#isClosed) this.onmessage(message as T);
  }

  /** @internal */
  end(): void {
    if (this.#isClosed) return;
    this.#isClosed = true;
    channels.delete(this.id);
    this.#close();
  }
}

function installReceiver(): void {
  const target = nativeWindow();
  if (target.__solmereIpc) return;
  const receiver: ChannelReceiver = {
    deliver: (id, message) => channels.get(id)?.receive(message),
    end: (id) => channels.get(id)?.end(),
  };
  Object.defineProperty(target, "__solmereIpc", { value: Object.freeze(receiver), enumerable: false });
}

installReceiver();
