import { create } from 'zustand';
import { type ConnectionState, host } from './host';

interface ConnectionStore {
  label: string;
  state: ConnectionState;
}

// The page's window label and bridge connection state, for components to render.
export const useConnection = create<ConnectionStore>()(() => {
  const h = host();
  return { label: h.label, state: h.state };
});

host().onStateChange((state) => useConnection.setState({ state }));
