// Debug and info lines are dropped in the shipped page; warnings and errors reach the web
// view's console, where the hub's developer tools can see them.
export const logger = {
  debug: (..._args: unknown[]): void => {},
  info: (..._args: unknown[]): void => {},
  warn: (...args: unknown[]): void => console.warn(...args),
  error: (...args: unknown[]): void => console.error(...args),
};
