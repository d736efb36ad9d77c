// Enter and Escape over the chart: Enter confirms the active pointer levels, Escape drops every
// level drag and the active pointer levels. Pure decision; the layer carries it out.
export interface KeyState {
  key: string;
  repeat: boolean;
  inTextField: boolean;
  activePointerTicket: number | null;
  ordersLocked: boolean;
  lineDragLive: boolean;
  pillDragPressed: boolean;
  mode: string;
}

export interface KeyPlan {
  confirmTicket: number | null;
  cancelTicket: number | null;
  clearFlag: boolean;
  endProtectionGesture: boolean;
  endLineDrag: boolean;
  cancelPending: boolean;
  cancelPillDrag: boolean;
  preventDefault: boolean;
}

const NOTHING: KeyPlan = {
  confirmTicket: null,
  cancelTicket: null,
  clearFlag: false,
  endProtectionGesture: false,
  endLineDrag: false,
  cancelPending: false,
  cancelPillDrag: false,
  preventDefault: false,
};

export function planKey(s: KeyState): KeyPlan {
  if (s.inTextField || s.repeat) return NOTHING;
  if (s.key === 'Enter') {
    if (s.activePointerTicket === null || s.ordersLocked) return NOTHING;
    return { ...NOTHING, confirmTicket: s.activePointerTicket };
  }
  if (s.key === 'Escape') {
    return {
      ...NOTHING,
      cancelTicket: s.activePointerTicket,
      clearFlag: true,
      endProtectionGesture: s.mode === 'protection-drag',
      endLineDrag: true,
      cancelPending: true,
      cancelPillDrag: s.pillDragPressed,
      preventDefault: s.lineDragLive || s.activePointerTicket !== null,
    };
  }
  return NOTHING;
}
