// Placeholder until the screen lands.
export function CheckpointsScreen() {
  return <section data-testid="screen-placeholder" />;
}
