// Output arrives in chunks that may end inside a UTF-8 character; the
// incomplete tail waits for the next chunk so the emulator never sees a
// character split in two.

function expectedLength(lead: number): number {
  if ((lead & 0x80) === 0) return 1;
  if ((lead & 0xe0) === 0xc0) return 2;
  if ((lead & 0xf0) === 0xe0) return 3;
  if ((lead & 0xf8) === 0xf0) return 4;
  return 0;
}

// Index where an incomplete trailing character starts, or bytes.length when
// the chunk can be written whole (complete, over-long or invalid tails are
// the emulator's to decode).
export function incompleteTailStart(bytes: ArrayLike<number>): number {
  let i = bytes.length;
  let continuation = 0;
  while (i > 0 && (bytes[i - 1] & 0xc0) === 0x80) {
    i--;
    continuation++;
  }
  if (i === 0) return bytes.length;
  const need = expectedLength(bytes[i - 1]);
  if (need !== 0 && 1 + continuation < need) return i - 1;
  return bytes.length;
}

// The parts one after another in one array, copied with the built-in copy: a loop over
// the bytes cost as much as parsing them (a large cat). Parts that already lie one after
// another in one buffer (the events of one delivery share theirs) are not copied.
export function joinBytes(parts: ArrayLike<number>[]): Uint8Array {
  let size = 0;
  for (const p of parts) size += p.length;
  const adjacent = adjacentView(parts, size);
  if (adjacent) return adjacent;
  const joined = new Uint8Array(size);
  let at = 0;
  for (const p of parts) {
    joined.set(p, at);
    at += p.length;
  }
  return joined;
}

// One view over the non-empty parts when they are consecutive stretches of one buffer.
function adjacentView(parts: ArrayLike<number>[], size: number): Uint8Array | undefined {
  let first: Uint8Array | undefined;
  let end = 0;
  for (const p of parts) {
    if (p.length === 0) continue;
    if (!(p instanceof Uint8Array)) return undefined;
    if (first === undefined) first = p;
    else if (p.buffer !== first.buffer || p.byteOffset !== end) return undefined;
    end = p.byteOffset + p.length;
  }
  return first === undefined ? undefined : new Uint8Array(first.buffer, first.byteOffset, size);
}

export class Utf8Carry {
  private carry: Uint8Array = new Uint8Array(0);

  // The bytes to write now; an incomplete tail is kept for the next chunk.
  push(chunk: ArrayLike<number>): Uint8Array {
    return this.pushAll([chunk]);
  }

  // The chunks joined, in order, as one push.
  pushAll(chunks: ArrayLike<number>[]): Uint8Array {
    const all = joinBytes([this.carry, ...chunks]);
    const cut = incompleteTailStart(all);
    this.carry = all.slice(cut);
    return all.subarray(0, cut);
  }

  get pending(): number {
    return this.carry.length;
  }
}
