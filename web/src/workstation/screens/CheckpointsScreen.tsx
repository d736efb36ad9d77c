// The Checkpoints screen ("checkpoints") with the page's own command wrappers and storage.
import { useMemo } from 'react';
import { commands } from '../../shared/commands';
import { pageStorage } from '../../shared/storage';
import { Checkpoints } from '../checkpoints/Checkpoints';

export function CheckpointsScreen() {
  const storage = useMemo(() => pageStorage(), []);
  return <Checkpoints commands={commands} storage={storage} />;
}
