// The separators after which an address may end a line: a path's "/", a host's ".", a
// query's "?" and "&".
const SEPARATORS = "/.?&";

// A run this long has to break somewhere on a narrow line, address or not.
const LONG_RUN = 20;

/** A piece of text; an atomic one is kept on one line unless it is wider than a whole line. */
export interface TextPiece {
  text: string;
  atomic: boolean;
}

function isSeparator(character: string): boolean {
  return SEPARATORS.includes(character);
}

// An address, a path or a run too long for a line: worth breaking at its separators. An
// ordinary word or number ("1.2.0", "e.g.") is left to the usual line breaking.
function wantsBreaks(run: string): boolean {
  return /[/?&]/.test(run) || run.length >= LONG_RUN;
}

// Cuts one run of non-blank characters after each group of separators that has more of the
// run behind it: "https://host.example/a?b" gives "https://", "host.", "example/", "a?", "b".
function cutRun(run: string): string[] {
  const pieces: string[] = [];
  let start = 0;
  for (let at = 0; at < run.length - 1; ++at) {
    if (isSeparator(run[at]) && !isSeparator(run[at + 1])) {
      pieces.push(run.slice(start, at + 1));
      start = at + 1;
    }
  }
  pieces.push(run.slice(start));
  return pieces;
}

/**
 * The text cut so that an address or path inside it wraps only after "/", ".", "?" or "&",
 * never in the middle of a name (nor at a hyphen inside one): each piece of such a run is
 * atomic, and a line may break between two atomic pieces. The rest of the text stays ordinary
 * text that breaks at its blanks. The pieces joined give the text back.
 */
export function addressBreakPieces(text: string): TextPiece[] {
  const pieces: TextPiece[] = [];
  let plain = "";
  for (const run of text.match(/\s+|\S+/g) ?? []) {
    if (/\s/.test(run[0]) || !wantsBreaks(run)) {
      plain += run;
      continue;
    }
    if (plain !== "") pieces.push({ text: plain, atomic: false });
    plain = "";
    for (const piece of cutRun(run)) pieces.push({ text: piece, atomic: true });
  }
  if (plain !== "") pieces.push({ text: plain, atomic: false });
  return pieces;
}
