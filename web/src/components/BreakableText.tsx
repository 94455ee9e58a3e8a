import { addressBreakPieces } from "@/lib/breaks";

/**
 * Text that may hold addresses or paths (error texts above all): a URL wraps after its
 * separators rather than in the middle of a name. Each piece of an address is an inline block,
 * so lines break between pieces; a piece wider than a whole line still breaks anywhere.
 */
export function BreakableText({ text }: { text: string }) {
  return (
    <>
      {addressBreakPieces(text).map((piece, index) =>
        piece.atomic ? (
          <span key={index} className="inline-block max-w-full [overflow-wrap:anywhere]">
            {piece.text}
          </span>
        ) : (
          piece.text
        ),
      )}
    </>
  );
}
