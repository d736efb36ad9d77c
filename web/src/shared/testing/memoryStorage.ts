// Test doubles of the page's storage: a plain map, and one whose every call throws the way a
// full or disabled storage does.
import type { StorageLike } from '../storage';

export class MemoryStorage implements StorageLike {
  readonly items = new Map<string, string>();
  constructor(initial: Record<string, string> = {}) {
    for (const [k, v] of Object.entries(initial)) this.items.set(k, v);
  }
  getItem(key: string): string | null {
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string): void {
    this.items.set(key, String(value));
  }
  removeItem(key: string): void {
    this.items.delete(key);
  }
}

export class BrokenStorage implements StorageLike {
  readonly attempts: string[] = [];
  getItem(key: string): string | null {
    this.attempts.push(`get ${key}`);
    throw new DOMException('The operation is insecure.', 'SecurityError');
  }
  setItem(key: string): void {
    this.attempts.push(`set ${key}`);
    throw new DOMException('The quota has been exceeded.', 'QuotaExceededError');
  }
  removeItem(key: string): void {
    this.attempts.push(`remove ${key}`);
    throw new DOMException('The operation is insecure.', 'SecurityError');
  }
}
