// The feature screens that the workspace's menus open through the screen registry: device
// linking, organisation backups, the local agent and updates. The first-time backup notice of
// the workspace in view shows here too.

import { useCallback, useEffect, useState } from 'react';

import type { Source } from '../source/source';
import type { Workspace } from '../source/types';
import { registerScreen, type ScreenName, type ScreenRequest } from '../workspace/screens';
import { BackupAdminDialog, FirstTimeNotice } from './Backups';
import { LinkDeviceDialog } from './LinkDevice';
import { LocalAgentHost } from './LocalAgent';

type Open = { name: ScreenName; request: ScreenRequest } | null;

export function FeatureScreens({
  source,
  workspaces,
  workspace,
  email,
  adminUrl,
}: {
  source: Source;
  workspaces: readonly Workspace[];
  workspace: Workspace | undefined;
  email: string;
  /** The session's admin console address, asked for once at start. */
  adminUrl: string;
}) {
  const [open, setOpen] = useState<Open>(null);
  useEffect(() => {
    const names: ScreenName[] = ['linkDevice', 'backups', 'localAgent'];
    const off = names.map((name) => registerScreen(name, (request) => setOpen({ name, request })));
    return () => off.forEach((f) => f());
  }, []);
  const close = useCallback(() => setOpen(null), []);
  const openAgent = useCallback(() => setOpen({ name: 'localAgent', request: {} }), []);
  let screen = null;
  switch (open?.name) {
    case 'linkDevice':
      screen = <LinkDeviceDialog source={source} onClose={close} />;
      break;
    case 'backups': {
      const target = workspaces.find((w) => w.id === open.request.workspaceId) ?? workspace;
      screen = <BackupAdminDialog workspace={target} backups={source.backups} onClose={close} />;
      break;
    }
  }
  return (
    <>
      {screen}
      {source.live && <LocalAgentHost source={source} open={open?.name === 'localAgent'} onOpen={openAgent} onClose={close} email={email} adminUrl={adminUrl} />}
      {source.live && <FirstTimeNotice key={workspace?.id ?? ''} workspace={workspace} />}
    </>
  );
}
