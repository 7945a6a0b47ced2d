// The feature screens that the workspace's menus open through the screen registry: device
// linking, organisation backups, the local agent and updates.

import { useEffect, useState } from 'react';

import type { Source } from '../source/source';
import type { Workspace } from '../source/types';
import { registerScreen, type ScreenName, type ScreenRequest } from '../workspace/screens';
import { LinkDeviceDialog } from './LinkDevice';

type Open = { name: ScreenName; request: ScreenRequest } | null;

export function FeatureScreens({ source }: { source: Source; workspaces: readonly Workspace[] }) {
  const [open, setOpen] = useState<Open>(null);
  useEffect(() => {
    const names: ScreenName[] = ['linkDevice'];
    const off = names.map((name) => registerScreen(name, (request) => setOpen({ name, request })));
    return () => off.forEach((f) => f());
  }, []);
  const close = () => setOpen(null);
  if (open === null) return null;
  switch (open.name) {
    case 'linkDevice':
      return <LinkDeviceDialog source={source} onClose={close} />;
    default:
      return null;
  }
}
