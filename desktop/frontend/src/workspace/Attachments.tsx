// A message's attachments: image previews that open the viewer, other files that save on a click.
// Full data is fetched once per attachment view and kept as an object address until it goes.

import { FileText, Film, Mic, X, ZoomIn, ZoomOut } from 'lucide-react';
import { useCallback, useEffect, useRef, useState, type PointerEvent } from 'react';

import { useBackendSource } from './source_context';
import { fileSize } from '../rules/formats';
import { messageOf } from '../source/errors';
import type { Attachment, FileRecord, Message } from '../source/types';
import { Button } from '../ui/button';
import {
  clampZoom,
  doubleClickZoom,
  imageBlob,
  kDragThreshold,
  kZoomIn,
  kZoomOut,
  kZoomTransitionMs,
  pinchFactor,
  type Point,
  previewAddress,
  saveBlob,
  saveName,
  wheelFactor,
  zoomPercent,
} from './viewer';

/** Fetches an attachment once for the life of the calling view. */
function useFetchOnce(messageId: string, attachmentId: string) {
  const source = useBackendSource();
  const held = useRef<Promise<FileRecord> | null>(null);
  return useCallback(() => {
    held.current ??= source.attachment(messageId, attachmentId);
    return held.current;
  }, [source, messageId, attachmentId]);
}

function download(record: FileRecord, name: string) {
  const url = URL.createObjectURL(saveBlob(record));
  const a = document.createElement('a');
  a.href = url;
  a.download = saveName(name || record.name);
  a.click();
  setTimeout(() => URL.revokeObjectURL(url), 0);
}

export function Attachments({ message }: { message: Message }) {
  return (
    <div className="mt-1 flex flex-wrap gap-2">
      {(message.attachments ?? []).map((a) => (
        <AttachmentView key={a.id} messageId={message.id} attachment={a} />
      ))}
    </div>
  );
}

function AttachmentView({ messageId, attachment }: { messageId: string; attachment: Attachment }) {
  const fetchOnce = useFetchOnce(messageId, attachment.id);
  const [open, setOpen] = useState(false);
  const [failure, setFailure] = useState('');
  const alive = useRef(true);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );
  const preview = attachment.kind === 'image' ? previewAddress(attachment.preview) : null;
  if (preview !== null) {
    const ratio = attachment.width && attachment.height ? attachment.width / attachment.height : undefined;
    return (
      <>
        <button type="button" aria-label={'Open ' + attachment.name} onClick={() => setOpen(true)} className="overflow-hidden rounded-md border border-border">
          <img src={preview} alt={attachment.name} style={{ aspectRatio: ratio, maxHeight: 320, width: ratio ? Math.min(attachment.width!, 320 * ratio) : undefined }} className="block max-w-full object-contain" />
        </button>
        {open && <ImageViewer attachment={attachment} load={fetchOnce} onClose={() => setOpen(false)} />}
      </>
    );
  }
  const Icon = attachment.kind === 'video' ? Film : attachment.kind === 'voice_note' ? Mic : FileText;
  return (
    <div>
      <button
        type="button"
        onClick={() =>
          fetchOnce().then(
            (record) => download(record, attachment.name),
            (reason) => alive.current && setFailure(messageOf(reason)),
          )
        }
        className="flex items-center gap-2 rounded-md border border-border px-3 py-2 text-left text-sm hover:bg-accent"
      >
        <Icon className="h-5 w-5 text-muted-foreground" />
        <span className="font-medium">{attachment.name || 'attachment'}</span>
        <span className="font-mono text-xs text-muted-foreground">{fileSize(attachment.size)}</span>
      </button>
      {failure !== '' && <p className="text-xs text-destructive">{failure}</p>}
    </div>
  );
}

export function ImageViewer({ attachment, load, onClose }: { attachment: Attachment; load: () => Promise<FileRecord>; onClose: () => void }) {
  const [url, setUrl] = useState<string | null>(null);
  const [record, setRecord] = useState<FileRecord | null>(null);
  const [failure, setFailure] = useState('');
  const [attempt, setAttempt] = useState(0);
  const [zoom, setZoom] = useState(1);
  const [animate, setAnimate] = useState(false);
  const [pan, setPan] = useState({ x: 0, y: 0 });
  const img = useRef<HTMLImageElement>(null);
  const drag = useRef<{ x: number; y: number; px: number; py: number; moved: boolean } | null>(null);
  const dragged = useRef(false);
  /** Touch points on the picture's area, for pinching. */
  const touches = useRef(new Map<number, Point>());
  const area = useRef<HTMLDivElement>(null);

  useEffect(() => {
    let gone = false;
    let made = '';
    setFailure('');
    load().then(
      (r) => {
        if (gone) return;
        const blob = imageBlob(r);
        if (blob === null) {
          setFailure("Couldn't load the full image. Error: not an image");
          return;
        }
        made = URL.createObjectURL(blob);
        setRecord(r);
        setUrl(made);
      },
      (reason) => {
        if (!gone) setFailure("Couldn't load the full image. Error: " + messageOf(reason));
      },
    );
    return () => {
      gone = true;
      if (made) URL.revokeObjectURL(made);
    };
  }, [load, attempt]);

  // The picture's fitted width is its laid-out width, which its zoom transform (and a zoom still
  // in transition) leaves alone. It is known once the picture has loaded, which draws the viewer
  // again.
  const [, loaded] = useState(0);
  const natural = () => img.current?.naturalWidth ?? attachment.width ?? 0;
  const shown = () => img.current?.offsetWidth ?? 0;
  const setZoomed = useCallback(
    (next: (z: number) => number, smooth: boolean) => {
      setAnimate(smooth);
      setZoom((z) => {
        const n = clampZoom(next(z), img.current?.naturalWidth ?? attachment.width ?? 0, img.current?.offsetWidth ?? 0);
        if (n === 1) setPan({ x: 0, y: 0 });
        return n;
      });
    },
    [attachment.width],
  );

  // Pinching on WebKit arrives as gesture events with the scale since the gesture began.
  useEffect(() => {
    const el = area.current;
    if (el === null) return;
    let last = 1;
    const start = (e: Event) => {
      e.preventDefault();
      last = 1;
    };
    const change = (e: Event) => {
      e.preventDefault();
      const scale = (e as Event & { scale?: number }).scale ?? 1;
      if (scale > 0) setZoomed((z) => (z * scale) / last, false);
      if (scale > 0) last = scale;
    };
    el.addEventListener('gesturestart', start);
    el.addEventListener('gesturechange', change);
    return () => {
      el.removeEventListener('gesturestart', start);
      el.removeEventListener('gesturechange', change);
    };
  }, [setZoomed]);

  const pinchMove = (e: PointerEvent<HTMLDivElement>) => {
    const held = touches.current;
    if (!held.has(e.pointerId)) return;
    if (held.size !== 2) {
      held.set(e.pointerId, { x: e.clientX, y: e.clientY });
      return;
    }
    const before = [...held.values()] as [Point, Point];
    held.set(e.pointerId, { x: e.clientX, y: e.clientY });
    const factor = pinchFactor(before, [...held.values()] as [Point, Point]);
    drag.current = null;
    dragged.current = true;
    if (factor !== 1) setZoomed((z) => z * factor, false);
  };
  const pinchEnd = (e: PointerEvent<HTMLDivElement>) => {
    touches.current.delete(e.pointerId);
  };

  useEffect(() => {
    const key = (e: KeyboardEvent) => {
      if (e.key === 'Escape') onClose();
      else if (e.key === '+' || e.key === '=') setZoomed((z) => z * kZoomIn, true);
      else if (e.key === '-' || e.key === '_') setZoomed((z) => z * kZoomOut, true);
      else if (e.key === '0') setZoomed(() => 1, true);
      else return;
      e.preventDefault();
    };
    window.addEventListener('keydown', key);
    return () => window.removeEventListener('keydown', key);
  }, [onClose, setZoomed]);

  const size = [fileSize(attachment.size), attachment.width && attachment.height ? attachment.width + ' × ' + attachment.height : ''].filter(Boolean).join(' · ');
  return (
    <div
      role="dialog"
      aria-label={attachment.name || 'Image'}
      className="fixed inset-0 z-50 flex flex-col bg-black/85 text-white"
      onWheel={(e) => {
        if (!(e.ctrlKey || e.metaKey)) return;
        const factor = wheelFactor(e.deltaY, e.deltaMode);
        setZoomed((z) => z * factor, false);
      }}
    >
      <div className="flex items-center gap-2 px-4 py-2 text-sm">
        <span className="font-medium">{attachment.name}</span>
        <span className="font-mono text-xs text-white/70">{size}</span>
        <div className="flex-1" />
        <Button size="sm" variant="ghost" aria-label="Zoom out (−)" title="Zoom out (−)" onClick={() => setZoomed((z) => z * kZoomOut, true)}>
          <ZoomOut className="h-4 w-4" />
        </Button>
        <Button size="sm" variant="ghost" aria-label="Fit to window (0)" title="Fit to window (0)" onClick={() => setZoomed(() => 1, true)}>
          <span data-testid="zoom-percent">{zoomPercent(zoom, natural(), shown())}%</span>
        </Button>
        <Button size="sm" variant="ghost" aria-label="Zoom in (+)" title="Zoom in (+)" onClick={() => setZoomed((z) => z * kZoomIn, true)}>
          <ZoomIn className="h-4 w-4" />
        </Button>
        <Button size="sm" variant="ghost" disabled={record === null} onClick={() => record && download(record, attachment.name)}>
          Save image
        </Button>
        <Button size="sm" variant="ghost" aria-label="Close" onClick={onClose}>
          <X className="h-4 w-4" />
        </Button>
      </div>
      <div
        ref={area}
        className="relative flex min-h-0 flex-1 touch-none items-center justify-center overflow-hidden"
        onPointerDownCapture={(e) => {
          if (e.pointerType !== 'touch') return;
          // A new touch starts a new gesture; the end of the last pinch no longer counts.
          if (touches.current.size === 0) dragged.current = false;
          touches.current.set(e.pointerId, { x: e.clientX, y: e.clientY });
        }}
        onPointerMoveCapture={pinchMove}
        onPointerUpCapture={pinchEnd}
        onPointerCancelCapture={pinchEnd}
        onClick={(e) => {
          if (dragged.current) {
            dragged.current = false;
            return;
          }
          if (e.target === e.currentTarget) onClose();
        }}
      >
        {failure !== '' && (
          <div className="text-center">
            <p>{failure}</p>
            <Button size="sm" variant="outline" onClick={() => setAttempt((n) => n + 1)}>
              Retry
            </Button>
          </div>
        )}
        {url !== null && failure === '' && (
          <img
            ref={img}
            src={url}
            alt={attachment.name}
            draggable={false}
            onLoad={() => loaded((n) => n + 1)}
            className="max-h-full max-w-full select-none"
            style={{
              transform: `translate(${pan.x}px, ${pan.y}px) scale(${zoom})`,
              transition: animate ? `transform ${kZoomTransitionMs}ms ease-out` : undefined,
              cursor: zoom > 1 ? 'grab' : 'zoom-in',
            }}
            onDoubleClick={(e) => {
              const rect = e.currentTarget.getBoundingClientRect();
              const fitted = rect.width / zoom;
              const next = doubleClickZoom(zoom, e.currentTarget.naturalWidth, fitted);
              const cx = e.clientX - (rect.left + rect.width / 2);
              const cy = e.clientY - (rect.top + rect.height / 2);
              setAnimate(true);
              setZoom(next);
              setPan(next === 1 ? { x: 0, y: 0 } : { x: -cx * (next / zoom - 1) + pan.x, y: -cy * (next / zoom - 1) + pan.y });
            }}
            onPointerDown={(e) => {
              drag.current = { x: e.clientX, y: e.clientY, px: pan.x, py: pan.y, moved: false };
            }}
            onPointerMove={(e) => {
              const d = drag.current;
              if (d === null || zoom === 1) return;
              const dx = e.clientX - d.x;
              const dy = e.clientY - d.y;
              if (!d.moved && Math.hypot(dx, dy) < kDragThreshold) return;
              d.moved = true;
              const rect = e.currentTarget.getBoundingClientRect();
              const limitX = Math.max(0, (rect.width - rect.width / zoom) / 2);
              const limitY = Math.max(0, (rect.height - rect.height / zoom) / 2);
              setAnimate(false);
              setPan({ x: Math.max(-limitX, Math.min(limitX, d.px + dx)), y: Math.max(-limitY, Math.min(limitY, d.py + dy)) });
            }}
            onPointerUp={() => {
              dragged.current = drag.current?.moved === true;
              drag.current = null;
            }}
          />
        )}
      </div>
    </div>
  );
}
