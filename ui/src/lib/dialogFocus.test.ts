import { afterEach, describe, expect, it, vi } from 'vitest';
import { trapDialogFocus } from './dialogFocus';

function dialogWith(label: string) {
  const dialog = document.createElement('div');
  dialog.tabIndex = -1;
  const button = document.createElement('button');
  button.textContent = label;
  dialog.append(button);
  document.body.append(dialog);
  return { dialog, button };
}

afterEach(() => {
  document.body.replaceChildren();
});

describe('trapDialogFocus', () => {
  it('still closes on Escape once focus fell out to the page, and only the latest dialog', () => {
    const first = dialogWith('First');
    const closeFirst = vi.fn();
    const firstTrap = trapDialogFocus(first.dialog, { generation: 0, close: closeFirst });
    const second = dialogWith('Second');
    const closeSecond = vi.fn();
    const secondTrap = trapDialogFocus(second.dialog, { generation: 0, close: closeSecond });

    // A focused button that turns disabled drops focus to the page body (jsdom needs the blur).
    second.button.focus();
    second.button.blur();
    second.button.disabled = true;
    expect(document.activeElement).toBe(document.body);
    document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
    expect(closeSecond).toHaveBeenCalledTimes(1);
    expect(closeFirst).not.toHaveBeenCalled();

    // Tab from the page goes back into the dialog.
    second.button.disabled = false;
    document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Tab', bubbles: true, cancelable: true }));
    expect(document.activeElement).toBe(second.button);

    secondTrap.destroy();
    document.body.focus();
    document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
    expect(closeFirst).toHaveBeenCalledTimes(1);
    firstTrap.destroy();
  });

  it('leaves keys in other parts of the page alone', () => {
    const { dialog } = dialogWith('Only');
    const close = vi.fn();
    const trap = trapDialogFocus(dialog, { generation: 0, close });
    const outside = document.createElement('input');
    document.body.append(outside);
    outside.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
    expect(close).not.toHaveBeenCalled();
    trap.destroy();
  });
});
