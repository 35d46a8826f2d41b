import { cleanup, fireEvent, render, screen, within } from '@testing-library/svelte';
import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { AdminPermissionsState } from '../lib/staff';
import { processing } from '../lib/stores';
import { deferred, fake } from '../test/fakeShell';
import { flush, otherServer, select, server } from '../test/serverAnswers';
import { permissionsState } from '../test/staffAnswers';
import StaffPermissionsEditor from './StaffPermissionsEditor.svelte';

vi.mock('../lib/shell', () => import('../test/fakeShell'));

const button = (name: string | RegExp) => screen.getByRole('button', { name }) as HTMLButtonElement;
const checks = () => fake.calls.filter((call) => call.command === 'check_admin_permissions');
const reads = () => fake.commands().filter((name) => name === 'read_admin_permissions').length;

let answer: AdminPermissionsState;

beforeEach(() => {
  vi.useFakeTimers();
  fake.reset();
  processing.set(false);
  select(server);
  answer = permissionsState();
  fake.on('read_admin_permissions', () => structuredClone(answer));
  fake.on('check_admin_permissions', () => ({ problems: [], warnings: [] }));
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  processing.set(false);
});

async function open(): Promise<void> {
  render(StaffPermissionsEditor, { installation: server });
  await flush();
}

async function typeRank(value: string): Promise<void> {
  await fireEvent.input(screen.getByLabelText('Lowest rank for remote F7'), { target: { value } });
}

describe('StaffPermissionsEditor', () => {
  it('reads on opening and counts the read policy as checked', async () => {
    await open();
    expect(fake.calls[0]).toEqual({
      command: 'read_admin_permissions',
      args: { executable: server.target.executable, installationId: server.target.id },
    });
    expect(screen.getByText('Admin 0.5.220 installed.')).toBeTruthy();
    expect(screen.getByRole('status').textContent).toMatch(/^Admin hasn't reported on this file yet\./);
    await vi.advanceTimersByTimeAsync(1000);
    expect(checks()).toEqual([]);
    expect(button('Review changes').disabled).toBe(true);
    expect(button('Discard changes').disabled).toBe(true);
  });

  it('shows a rank problem at once without a check, and checks 250 ms after the last edit once fixed', async () => {
    await open();
    await typeRank('1000');
    expect(screen.getByText('The lowest rank for remote F7 must be a whole number from 0 to 999.')).toBeTruthy();
    expect(button('Review changes (1)').disabled).toBe(true);
    await vi.advanceTimersByTimeAsync(1000);
    expect(checks()).toEqual([]);

    await typeRank('20');
    await vi.advanceTimersByTimeAsync(200);
    await typeRank('25');
    expect(button('Checking…').disabled).toBe(true);
    await vi.advanceTimersByTimeAsync(249);
    expect(checks()).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(checks()).toHaveLength(1);
    expect((checks()[0].args.policy as { defaults: { remoteMinimumRank: number } }).defaults.remoteMinimumRank).toBe(25);
    await flush();
    expect(button('Review changes (1)').disabled).toBe(false);
  });

  it('drops a late check for an older text, and checks again after another operation took processing', async () => {
    const late = deferred<unknown>();
    fake.on('check_admin_permissions', () => late.promise);
    await open();
    await typeRank('20');
    await vi.advanceTimersByTimeAsync(250);
    expect(checks()).toHaveLength(1);
    await typeRank('21');
    late.resolve({ problems: ['Stale problem.'], warnings: [] });
    await flush();
    expect(screen.queryByText('Stale problem.')).toBeNull();

    fake.on('check_admin_permissions', () => ({ problems: [], warnings: ['Rank 21 is unusual.'] }));
    await vi.advanceTimersByTimeAsync(250);
    await flush();
    expect(screen.getByText('Rank 21 is unusual.')).toBeTruthy();
    expect(checks()).toHaveLength(2);

    processing.set(true);
    await flush();
    expect(button('Checking…').disabled).toBe(true);
    await vi.advanceTimersByTimeAsync(1000);
    expect(checks()).toHaveLength(2);
    processing.set(false);
    await vi.advanceTimersByTimeAsync(250);
    await flush();
    expect(checks()).toHaveLength(3);
  });

  it('saves the reviewed policy in write form, then watches until Admin reports the new file', async () => {
    fake.on('write_admin_permissions', (args) => {
      answer = permissionsState({ revision: 'f2', policy: args.policy as AdminPermissionsState['policy'] });
      return { changed: true, revision: 'f2', backupPath: '/home/u/.config/backups/1.json', state: structuredClone(answer) };
    });
    await open();
    await fireEvent.change(screen.getByLabelText('Remote F7 staff access'), { target: { value: 'off' } });
    await vi.advanceTimersByTimeAsync(250);
    await flush();
    await fireEvent.click(button('Review changes (1)'));
    expect(screen.getByRole('heading', { name: 'Review 1 change' })).toBeTruthy();
    expect(screen.getByRole('region', { name: 'Review staff permissions' }).textContent).toContain('Remote F7 staff access');
    await fireEvent.click(button('Save permissions'));
    await flush();
    const write = fake.calls.find((call) => call.command === 'write_admin_permissions')!;
    expect(write.args.expectedRevision).toBe('f1');
    // Assignments go out without empty members.
    expect((write.args.policy as { assignments: unknown[] }).assignments[0]).toEqual({ steamId: '76561197960265728', role: 'owner' });
    expect(screen.getByText('Saved staff permissions. The previous file is backed up at /home/u/.config/backups/1.json.')).toBeTruthy();
    expect(get(processing)).toBe(false);
    expect(button('Review changes').disabled).toBe(true);

    // The first round finds the old report; the second finds Admin on the new file and ends the watch.
    await vi.advanceTimersByTimeAsync(2500);
    expect(reads()).toBe(2);
    answer.status = { sha256: 'F2', valid: true, error: null, warnings: [], activeSha256: 'f2', checkedUtc: '2026-12-15T01:00:00Z' };
    await vi.advanceTimersByTimeAsync(2500);
    expect(reads()).toBe(3);
    expect(screen.getByText(/^Admin is using the current file\./)).toBeTruthy();
    await vi.advanceTimersByTimeAsync(20_000);
    expect(reads()).toBe(3);
  });

  it('says so when the saved file could not be flushed to disk', async () => {
    const warning =
      'permissions.json was replaced, but the change could not be flushed to disk: Input/output error (os error 5). After a power cut, read it again: the previous file may be back.';
    fake.on('write_admin_permissions', (args) => {
      answer = permissionsState({ revision: 'f2', policy: args.policy as AdminPermissionsState['policy'] });
      return { changed: true, revision: 'f2', backupPath: '/b/1.json', state: structuredClone(answer), warning };
    });
    await open();
    await typeRank('30');
    await vi.advanceTimersByTimeAsync(250);
    await flush();
    await fireEvent.click(button('Review changes (1)'));
    await fireEvent.click(button('Save permissions'));
    await flush();
    expect(screen.getByText(`Saved staff permissions. The previous file is backed up at /b/1.json. ${warning}`)).toBeTruthy();
  });

  it('shows a refused stale save with its native text and keeps the edits', async () => {
    fake.on('write_admin_permissions', () => {
      throw 'Could not save staff permissions: permissions.json changed after it was read, in F7, by Admin or in another editor. Read it again before saving; nothing was written.';
    });
    await open();
    await typeRank('30');
    await vi.advanceTimersByTimeAsync(250);
    await flush();
    await fireEvent.click(button('Review changes (1)'));
    await fireEvent.click(button('Save permissions'));
    await flush();
    expect(screen.getByRole('alert').textContent).toBe(
      'Staff permissions were not saved: Could not save staff permissions: permissions.json changed after it was read, in F7, by Admin or in another editor. Read it again before saving; nothing was written.',
    );
    expect((screen.getByLabelText('Lowest rank for remote F7') as HTMLInputElement).value).toBe('30');
    expect(get(processing)).toBe(false);
  });

  it('keeps an assignment on a removed role as missing, and forgets everything when another installation is selected', async () => {
    await open();
    const removeButtons = screen.getAllByRole('button', { name: 'Remove role' });
    await fireEvent.click(removeButtons[1]);
    const roleSelects = screen.getAllByLabelText('Role') as HTMLSelectElement[];
    expect([...roleSelects[1].options].map((option) => option.text)).toContain('mod (missing)');
    expect(roleSelects[1].value).toBe('mod');

    select(otherServer);
    await flush();
    expect(screen.queryByLabelText('Lowest rank for remote F7')).toBeNull();
    expect(button('Read permissions').disabled).toBe(true);
  });

  it.each([
    ['no-folder', /^Admin hasn't run in this installation yet\./],
    ['missing', /^There is no permissions\.json yet\./],
    ['unsupported', /^Newer permissions file$/],
  ] as const)('explains a %s file and offers no editor', async (fileState, text) => {
    answer = permissionsState({ state: fileState, policy: null, revision: null });
    await open();
    expect(screen.getByText(text)).toBeTruthy();
    expect(screen.queryByLabelText('Lowest rank for remote F7')).toBeNull();
  });

  it('says "Never" for an entry without expiry and who added an entry, or that it is not recorded', async () => {
    answer.policy!.assignments[1] = {
      ...answer.policy!.assignments[1],
      addedBy: 'manager',
      addedUtc: '2026-03-01T12:00:00Z',
      expiresUtc: '2099-01-01T00:00:00Z',
    };
    await open();
    const [owner, moderator] = [...document.querySelectorAll<HTMLElement>('.assignment')];
    const expiry = (row: HTMLElement) => row.querySelector<HTMLElement>('.expiry')!;
    expect(expiry(owner).textContent).toContain('Never');
    expect(expiry(owner).querySelector('input')).toBeNull();
    expect(owner.querySelector('.assignment-foot')!.textContent).toContain(
      'Who added this entry and when is not recorded. Expiry is shown in your local time.',
    );
    expect(moderator.querySelector('.assignment-foot')!.textContent).toContain(
      `Added by manager on ${new Date('2026-03-01T12:00:00Z').toLocaleString()}. Expiry is shown in your local time.`,
    );
    expect(expiry(moderator).querySelector('input')).not.toBeNull();

    // Setting an expiry offers the date field; "Never expire" takes it away again.
    await fireEvent.click(within(expiry(owner)).getByRole('button', { name: 'Set expiry' }));
    const field = within(expiry(owner)).getByLabelText('Expiry date and time') as HTMLInputElement;
    // Until a date is chosen the field is marked empty and the review is refused with the way out.
    expect(field.classList.contains('unset')).toBe(true);
    expect(expiry(owner).textContent).toContain('No date chosen');
    await vi.advanceTimersByTimeAsync(250);
    await flush();
    expect(screen.getByRole('region', { name: 'Review staff permissions' }).querySelector('.error')?.textContent).toMatch(
      /^Choose the expiry date and time for player \d+, or choose "Never expire"\.$/,
    );
    expect(button('Review changes').disabled).toBe(true);
    await fireEvent.change(field, { target: { value: '2099-05-01T10:30' } });
    expect(field.classList.contains('unset')).toBe(false);
    await vi.advanceTimersByTimeAsync(250);
    await flush();
    expect(button('Review changes (1)')).toBeTruthy();
    await fireEvent.click(within(expiry(moderator)).getByRole('button', { name: 'Never expire' }));
    await vi.advanceTimersByTimeAsync(250);
    await flush();
    expect(expiry(moderator).textContent).toContain('Never');
    expect(button('Review changes (2)')).toBeTruthy();
  });
});
