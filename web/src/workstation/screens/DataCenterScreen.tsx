// The Data Center screen ("download") with the page's own command wrappers and timers.
import { commands } from '../../shared/commands';
import { DataCenter } from '../datacenter/DataCenter';
import { browserTimers } from '../datacenter/timers';

const localYear = () => new Date().getFullYear();

export function DataCenterScreen() {
  return <DataCenter commands={commands} timers={browserTimers} currentYear={localYear} />;
}
