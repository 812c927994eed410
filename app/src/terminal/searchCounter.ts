// The search bar's "n/m": the view counts matches itself, line by line, and places
// the match the search selected among them.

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

// Matches of `query` in one line, as countMatches finds them: their string offsets.
function matchOffsets(line: string, query: string): number[] {
  const q = query.toLowerCase();
  const l = line.toLowerCase();
  const out: number[] = [];
  if (q.length === 0) return out;
  for (let at = l.indexOf(q); at !== -1; at = l.indexOf(q, at + q.length)) out.push(at);
  return out;
}

// The selected match: its buffer row and, for each of that row's string offsets, the
// cell column it starts in (wide characters take two cells).
export interface SelectedMatch {
  row: number;
  col: number;
  rowText: string;
  cellOf: number[];
}

// The selected match's place among all the matches countMatches counts, and their
// total: the matches that start at or before the selection, in buffer order. Its place
// is 1..count whenever there is a match, so the label never shows more than the count.
export function selectedResult(lines: readonly string[], query: string, selected: SelectedMatch | undefined): SearchResult {
  const count = countMatches(lines, query);
  if (count === 0) return { resultIndex: 0, resultCount: 0 };
  if (!selected) return { resultIndex: 1, resultCount: count };
  let before = countMatches(lines.slice(0, Math.min(selected.row, lines.length)), query);
  for (const at of matchOffsets(selected.rowText, query)) {
    if ((selected.cellOf[at] ?? Infinity) <= selected.col) before++;
  }
  return { resultIndex: Math.min(Math.max(before, 1), count), resultCount: count };
}

export function resultLabel(result: SearchResult | undefined): string {
  if (!result) return "";
  return `${result.resultIndex}/${result.resultCount}`;
}
