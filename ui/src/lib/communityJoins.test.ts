import { beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, fake } from '../test/fakeShell';
import { subscribeCommunityJoins } from './communityJoins';

vi.mock('./shell', () => import('../test/fakeShell'));

const ID = '3f2c9a51-7b64-4e0d-9a1b-2c3d4e5f6a7b';
const takes = () => fake.commands().filter((command) => command === 'take_pending_community_join').length;
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('subscribeCommunityJoins', () => {
  beforeEach(() => {
    fake.reset();
  });

  it('listens first, then takes a join that arrived before the page loaded', async () => {
    fake.on('take_pending_community_join', () => ID.toUpperCase());
    const joins: string[] = [];
    await subscribeCommunityJoins((id) => joins.push(id));
    expect(fake.commands()).toEqual(['plugin:event|listen', 'take_pending_community_join']);
    expect(fake.calls[0].args).toEqual({ event: 'community-join-pending' });
    expect(joins).toEqual([ID.toUpperCase()]);
  });

  it('takes again for each announcement and drops answers that are not server ids', async () => {
    const answers: unknown[] = [null, ID, 'kestrine://join/x', 42, `${ID}-`, null];
    fake.on('take_pending_community_join', () => answers.shift());
    const joins: string[] = [];
    await subscribeCommunityJoins((id) => joins.push(id));
    for (let i = 0; i < 5; i++) {
      fake.emit('community-join-pending');
      await settle();
    }
    expect(takes()).toBe(6);
    expect(joins).toEqual([ID]);
  });

  it('answers a link announced twice during a drain with exactly one more take, after the running one', async () => {
    const pending: ReturnType<typeof deferred<unknown>>[] = [];
    fake.on('take_pending_community_join', () => {
      const answer = deferred<unknown>();
      pending.push(answer);
      return answer.promise;
    });
    const joins: string[] = [];
    const subscribed = subscribeCommunityJoins((id) => joins.push(id));
    await settle();
    expect(takes()).toBe(1);

    fake.emit('community-join-pending');
    fake.emit('community-join-pending');
    await settle();
    expect(takes()).toBe(1); // nothing in parallel

    pending[0].resolve(null);
    await settle();
    expect(takes()).toBe(2);
    pending[1].resolve(ID);
    await subscribed;
    await settle();
    expect(takes()).toBe(2);
    expect(joins).toEqual([ID]);
  });

  it('stops listening and fails when the first drain fails', async () => {
    fake.on('take_pending_community_join', () => {
      throw 'Could not read the requested server.';
    });
    await expect(subscribeCommunityJoins(() => {})).rejects.toBe('Could not read the requested server.');
    fake.emit('community-join-pending');
    await settle();
    expect(takes()).toBe(1);
  });

  it('hands nothing on after it was ended, not even an answer already on its way', async () => {
    const late = deferred<unknown>();
    let first = true;
    fake.on('take_pending_community_join', () => {
      if (first) {
        first = false;
        return null;
      }
      return late.promise;
    });
    const joins: string[] = [];
    const stop = await subscribeCommunityJoins((id) => joins.push(id));
    fake.emit('community-join-pending');
    await settle();
    stop();
    late.resolve(ID);
    fake.emit('community-join-pending');
    await settle();
    expect(takes()).toBe(2);
    expect(joins).toEqual([]);
  });

  it('logs a failed drain that an announcement started and keeps listening', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const answers: (() => unknown)[] = [
      () => null,
      () => {
        throw 'busy';
      },
      () => ID,
    ];
    fake.on('take_pending_community_join', () => answers.shift()!());
    const joins: string[] = [];
    await subscribeCommunityJoins((id) => joins.push(id));
    fake.emit('community-join-pending');
    await settle();
    expect(errors).toHaveBeenCalled();
    fake.emit('community-join-pending');
    await settle();
    expect(joins).toEqual([ID]);
    errors.mockRestore();
  });
});
