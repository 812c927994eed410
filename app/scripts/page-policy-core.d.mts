export function pagePolicyViolations(html: string): string[];
export function scriptHash(data: Uint8Array): string;
