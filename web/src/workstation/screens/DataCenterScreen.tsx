// Placeholder until the screen lands.
export function DataCenterScreen() {
  return <section data-testid="screen-placeholder" />;
}
