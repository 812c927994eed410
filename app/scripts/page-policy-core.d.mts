export function pagePolicyViolations(html: string): string[];
