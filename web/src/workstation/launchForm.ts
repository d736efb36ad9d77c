// The Launchpad's form: page memory shared by the Launchpad, the Settings screen (chart theme)
// and the shell (a staged checkpoint fills it; the poll reads its symbol). A reload starts from
// these defaults.
import { useStore } from 'zustand';
import { type StoreApi, createStore } from 'zustand/vanilla';
import type { CoverageArchive } from './launchRules';

export interface LaunchFormValues {
  symbol: string;
  startDate: string;
  endDate: string;
  balance: number;
  leverage: number;
  preloadDays: number;
  chartTheme: number;
  selectedArchive: CoverageArchive | null;
  populatedDays: string[] | null;
  challengeId: string | null;
  // Balance and leverage from before the first challenge was chosen.
  remembered: { balance: number; leverage: number } | null;
}

export interface LaunchFormState extends LaunchFormValues {
  patch(values: Partial<LaunchFormValues>): void;
}

export type LaunchFormStore = StoreApi<LaunchFormState>;

export const FORM_DEFAULTS: LaunchFormValues = {
  symbol: '',
  startDate: '',
  endDate: '',
  balance: 10000,
  leverage: 100,
  preloadDays: 30,
  chartTheme: 0,
  selectedArchive: null,
  populatedDays: null,
  challengeId: null,
  remembered: null,
};

export function createLaunchFormStore(): LaunchFormStore {
  return createStore<LaunchFormState>()((set) => ({ ...FORM_DEFAULTS, patch: (values) => set(values) }));
}

export function useLaunchForm<T>(store: LaunchFormStore, selector: (s: LaunchFormState) => T): T {
  return useStore(store, selector);
}
