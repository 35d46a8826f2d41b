import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ClientAdmission } from '../lib/clientAdmission';
import { installationProfiles, processing, processName } from '../lib/stores';
import { fake } from '../test/fakeShell';
import { player } from '../test/serverAnswers';
import ClientAdmissionPanel from './ClientAdmissionPanel.svelte';

vi.mock('../lib/shell', () => import('../test/fakeShell'));

function admission(overrides: Partial<ClientAdmission> = {}): ClientAdmission {
  return {
    installationId: player.target.id,
    root: '/games/Sons',
    configPath: '/games/Sons/BepInEx/config/kestrine.client.cfg',
    state: 'configured',
    enabled: false,
    revision: 'a1',
    configProblem: null,
    clientAvailable: true,
    clientVersion: '1.2.0',
    clientProblem: null,
    processState: 'stopped',
    processProblem: null,
    canWrite: true,
    writeProblem: null,
    ...overrides,
  };
}

const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};
const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;

async function openAndRead(saved: ClientAdmission): Promise<void> {
  fake.on('read_client_admission', () => saved);
  render(ClientAdmissionPanel, { installation: player });
  const details = document.querySelector('details')!;
  details.open = true;
  await fireEvent(details, new Event('toggle'));
  await fireEvent.click(button('Read setting'));
  await flush();
}

beforeEach(() => {
  fake.reset();
  processing.set(false);
  installationProfiles.set({
    registry: { schemaVersion: 1, selectedId: player.target.id, targets: [player.target] },
    revision: 'p1',
    selected: player,
  });
});

afterEach(() => {
  cleanup();
  processing.set(false);
});

describe('ClientAdmissionPanel', () => {
  it.each([
    ['saved as enabled', admission({ enabled: true }), 'Saved: enabled', { enable: true, disable: false }],
    ['without a configuration file', admission({ state: 'missing', enabled: true, revision: null }), 'Default: off', { enable: false, disable: true }],
  ])('offers only the other value when %s', async (_, saved, summary, disabled) => {
    await openAndRead(saved);
    expect(screen.getByRole('heading', { name: summary })).toBeTruthy();
    expect(button('Enable for next start').disabled).toBe(disabled.enable);
    expect(button('Disable for next start').disabled).toBe(disabled.disable);
  });

  it('says a problem that stops both the process check and the save once', async () => {
    const running = 'Close Sons of the Forest and its dedicated server before saving.';
    await openAndRead(admission({ processState: 'running', processProblem: running, canWrite: false, writeProblem: running }));
    expect(screen.getAllByText(running)).toHaveLength(1);
  });

  it('saves under the operation overlay and reports the confirmed value', async () => {
    await openAndRead(admission());
    let during = '';
    fake.on('write_client_admission', () => {
      during = get(processName);
      return admission({ enabled: true, revision: 'a2' });
    });
    await fireEvent.click(button('Enable for next start'));
    await flush();
    expect(fake.calls.at(-1)).toEqual({
      command: 'write_client_admission',
      args: { executable: player.target.executable, installationId: player.target.id, expectedRevision: 'a1', enabled: true },
    });
    expect(during).toBe('Saving managed client participation preference...');
    expect(get(processing)).toBe(false);
    expect(screen.getByText('Managed client participation saved as enabled for the next game start.')).toBeTruthy();
    expect(screen.getByRole('heading', { name: 'Saved: enabled' })).toBeTruthy();
  });

  it('never reports an unconfirmed write as saved', async () => {
    await openAndRead(admission());
    fake.on('write_client_admission', () => admission({ state: 'unreadable' }));
    await fireEvent.click(button('Enable for next start'));
    await flush();
    expect(
      screen.getByText('The saved preference could not be confirmed after writing. Read the setting again before making another change.'),
    ).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Enable for next start' })).toBeNull();
  });

  it('drops the shown setting when another operation starts', async () => {
    await openAndRead(admission());
    processing.set(true);
    await flush();
    expect(screen.queryByText(/^Configuration:/)).toBeNull();
    expect(screen.getByText('Read the saved setting again after the current Manager operation finishes.')).toBeTruthy();
  });
});
