// Keeps keyboard focus inside a dialog while it is open, closes it on Escape, and gives focus back
// to what had it before once the dialog goes away.

const FOCUSABLE =
  'a[href], button, input, select, textarea, [tabindex], [contenteditable]:not([contenteditable="false"]), details > summary';

function isVisible(element: Element): boolean {
  if (!element.isConnected || element.closest('[inert], [aria-hidden="true"]')) return false;
  if (getComputedStyle(element).visibility !== 'visible') return false;
  // No layout box: hidden by `display: none` on it or above it.
  return element.getClientRects().length > 0;
}

function focusable(dialog: HTMLElement): HTMLElement[] {
  return [...dialog.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (element) => element.tabIndex >= 0 && !(element as HTMLButtonElement).disabled && isVisible(element),
  );
}

export interface TrapOptions {
  generation: number;
  close: () => void;
}

// Open dialogs, the latest last: keys that reach the page itself (focus fell out of a dialog, as it
// does when the focused button turns disabled) belong to the latest.
const open: HTMLElement[] = [];

export function trapDialogFocus(dialog: HTMLElement, options: TrapOptions) {
  let current = options;
  open.push(dialog);
  const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  dialog.focus({ preventScroll: true });

  const onKeydown = (event: KeyboardEvent) => {
    if (event.key === 'Escape' && !event.defaultPrevented && !event.isComposing) {
      event.preventDefault();
      current.close();
      return;
    }
    if (event.key !== 'Tab') return;
    const list = focusable(dialog);
    event.preventDefault();
    if (list.length === 0) {
      dialog.focus({ preventScroll: true });
      return;
    }
    const active = document.activeElement;
    const at = list.indexOf(active as HTMLElement);
    let next: HTMLElement;
    if (at >= 0) {
      next = list[(at + (event.shiftKey ? list.length - 1 : 1)) % list.length];
    } else if (active instanceof Node && dialog.contains(active) && active !== dialog) {
      // On an element outside the list: the next (or previous) listed one in document order.
      const following = list.filter((element) => active.compareDocumentPosition(element) & Node.DOCUMENT_POSITION_FOLLOWING);
      const preceding = list.filter((element) => active.compareDocumentPosition(element) & Node.DOCUMENT_POSITION_PRECEDING);
      next = event.shiftKey ? (preceding.at(-1) ?? list[list.length - 1]) : (following[0] ?? list[0]);
    } else {
      next = event.shiftKey ? list[list.length - 1] : list[0];
    }
    next.focus();
  };
  dialog.addEventListener('keydown', onKeydown);
  const onStrayKeydown = (event: KeyboardEvent) => {
    const target = event.target;
    if ((target === document.body || target === document.documentElement) && open.at(-1) === dialog) onKeydown(event);
  };
  document.addEventListener('keydown', onStrayKeydown);

  return {
    update(next: TrapOptions) {
      const refocus = next.generation !== current.generation;
      current = next;
      if (refocus) dialog.focus({ preventScroll: true });
    },
    destroy() {
      dialog.removeEventListener('keydown', onKeydown);
      document.removeEventListener('keydown', onStrayKeydown);
      open.splice(open.indexOf(dialog), 1);
      if (before && isVisible(before) && !(before as HTMLButtonElement).disabled) before.focus({ preventScroll: true });
    },
  };
}
