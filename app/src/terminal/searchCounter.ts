// The search bar's "n/m": the view counts matches itself, line by line.

export interface SearchResult {
  resultIndex: number;
  resultCount: number;
}

// Non-overlapping, case-insensitive occurrences of `query` in each line
// (trailing blanks already trimmed); matches across line breaks do not count.
export function countMatches(lines: Iterable<string>, query: string): number {
  const q = query.toLowerCase();
  if (q.length === 0) return 0;
  let n = 0;
  for (const line of lines) {
    const l = line.toLowerCase();
    for (let at = l.indexOf(q); at !== -1; at = l.indexOf(q, at + q.length)) n++;
  }
  return n;
}

// Moves the position by one within 1..count. A position left over from an
// earlier query (above the new count) wraps like the ends do, so the label
// never shows a position beyond the count.
export function stepResult(previous: number, count: number, forward: boolean): SearchResult {
  if (count <= 0) return { resultIndex: 0, resultCount: 0 };
  let index: number;
  if (forward) index = previous >= count || previous < 0 ? 1 : previous + 1;
  else index = previous <= 1 || previous > count ? count : previous - 1;
  return { resultIndex: index, resultCount: count };
}

export function resultLabel(result: SearchResult | undefined): string {
  if (!result) return "";
  return `${result.resultIndex}/${result.resultCount}`;
}
