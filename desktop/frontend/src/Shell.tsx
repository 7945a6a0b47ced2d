// The root screen: finds the source, then shows the sign-in screen or the workspace view of the
// active account.

import { RotateCw, TriangleAlert } from 'lucide-react';
import { lazy, Suspense, useCallback, useEffect, useState } from 'react';

import { BackendContext } from './context';
import { useSession } from './session';
import { findSource, pageEnvironment, type FindEnvironment, type Found } from './source/find';
import type { Source } from './source/source';
import { Button } from './ui/button';
import { Spinner } from './ui/spinner';
import { TooltipProvider } from './ui/tooltip';
import { WorkspaceFrame } from './workspace/WorkspaceFrame';

// A signed-in start never shows the sign-in screens: their code is fetched when they are needed.
const SignIn = lazy(() => import('./signin/SignIn').then((m) => ({ default: m.SignIn })));

function FullSpinner() {
  return (
    <div className="flex h-full w-full items-center justify-center bg-background" data-testid="loading">
      <Spinner className="h-7 w-7 text-muted-foreground" label="Loading" />
    </div>
  );
}

export function Shell({ environment = pageEnvironment }: { environment?: () => FindEnvironment }) {
  const [found, setFound] = useState<Found | null>(null);
  const [attempt, setAttempt] = useState(0);

  useEffect(() => {
    let gone = false;
    setFound(null);
    void findSource(environment()).then((result) => {
      if (!gone) setFound(result);
    });
    return () => {
      gone = true;
    };
  }, [attempt, environment]);

  const retry = useCallback(() => setAttempt((n) => n + 1), []);

  return (
    <TooltipProvider delayDuration={300}>
      {found === null && <FullSpinner />}
      {found?.kind === 'failed' && <StartFailure message={found.message} onRetry={retry} />}
      {found?.kind === 'source' && (
        <BackendContext.Provider value={{ source: found.source, direct: found.direct }}>
          <Root source={found.source} />
        </BackendContext.Provider>
      )}
    </TooltipProvider>
  );
}

function StartFailure({ message, onRetry }: { message: string; onRetry: () => void }) {
  return (
    <div className="flex h-full w-full items-center justify-center bg-background px-6 text-foreground">
      <div role="alert" className="flex max-w-md flex-col items-center gap-4 text-center">
        <TriangleAlert className="h-8 w-8 text-destructive" />
        <h1 className="text-lg font-semibold">Vostrel could not start</h1>
        <p className="text-sm text-muted-foreground">
          The app behind this window did not answer. Nothing has been sent or changed.
        </p>
        {message !== '' && (
          <p className="rounded-md bg-muted px-3 py-2 font-mono text-xs text-muted-foreground" data-testid="start-error">
            {message}
          </p>
        )}
        <Button onClick={onRetry}>
          <RotateCw className="h-4 w-4" />
          Retry
        </Button>
      </div>
    </div>
  );
}

function Root({ source }: { source: Source }) {
  const session = useSession(source);
  if (session.loading || session.state === null) {
    if (!session.loading && session.error !== '') {
      return <StartFailure message={session.error} onRetry={() => window.location.reload()} />;
    }
    return <FullSpinner />;
  }
  const state = session.state;
  if (state.stage !== 'ready') {
    return (
      <Suspense fallback={<FullSpinner />}>
        <SignIn session={session} state={state} />
      </Suspense>
    );
  }
  return <WorkspaceFrame key={state.activeId} source={source} session={session} />;
}
