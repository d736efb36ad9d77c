export const FORBIDDEN_TEXTS: string[];
export function distFaults(dir: string): string[];
