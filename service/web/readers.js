// The readers: the list to choose from with each reader's state, the card
// choices of the chosen reader, and the polling that keeps the states fresh.

import { request, SignedOut, setServiceState } from './api.js';
import { cardName } from './messages.js';

const READER_POLL_MS = 5000;
const BUSY_POLL_MS = 1000;
const CARDS_BY_KIND = { rf: ['em4150', 't5557'], contact: ['sle4442'] };
const $ = (id) => document.getElementById(id);

let readers = [];
let pollTimer = null;
let polling = false;
let afterPoll = () => false;

function stateTone(state) {
  const s = String(state || '').toLowerCase();
  if (s === 'idle') return 'good';
  if (s === 'busy') return 'busy';
  return 'bad';
}

/** The readers as the service last listed them. */
export function list() {
  return readers;
}

/** The name of the chosen reader, or null. */
export function selectedReader() {
  const radio = document.querySelector('input[name="reader"]:checked');
  return radio ? radio.value : null;
}

/** Chooses reader `name` when the list has it. */
export function choose(name) {
  const radio = [...document.querySelectorAll('input[name="reader"]')]
    .find((r) => r.value === name);
  if (!radio) return;
  radio.checked = true;
  fillCards();
}

// The card choices follow the chosen reader's kind.
function fillCards() {
  const select = $('card');
  const reader = readers.find((r) => r.name === selectedReader());
  const cards = (reader && (reader.cards || CARDS_BY_KIND[reader.kind])) ||
    ['em4150', 't5557', 'sle4442'];
  const keep = select.value;
  select.replaceChildren(...cards.map((card) => {
    const option = document.createElement('option');
    option.value = card;
    option.textContent = cardName(card);
    return option;
  }));
  if (cards.includes(keep)) select.value = keep;
}

/** Shows the service's readers. The reader chosen stays chosen; otherwise
 *  `preferred` (this desk's reader) when listed, otherwise the first. */
export function show(list, preferred) {
  readers = list;
  const box = $('reader-list');
  const chosen = [selectedReader(), preferred].find((n) => n && list.some((r) => r.name === n)) ||
    (list.length > 0 ? list[0].name : null);
  box.replaceChildren();
  if (list.length === 0) {
    const p = document.createElement('p');
    p.className = 'muted';
    p.textContent = 'The service has no readers.';
    box.append(p);
  }
  for (const reader of list) {
    const label = document.createElement('label');
    label.className = 'reader';
    const radio = document.createElement('input');
    radio.type = 'radio';
    radio.name = 'reader';
    radio.value = reader.name;
    radio.checked = reader.name === chosen;
    radio.addEventListener('change', fillCards);
    const name = document.createElement('span');
    name.className = 'reader-name';
    name.textContent = reader.name;
    const state = document.createElement('span');
    state.className = `state ${stateTone(reader.state)}`;
    state.dataset.reader = reader.name;
    state.textContent = reader.state || 'unknown';
    label.append(radio, name, state);
    if (reader.error) {
      const detail = document.createElement('span');
      detail.className = 'reader-detail';
      detail.textContent = reader.error;
      label.append(detail);
    }
    box.append(label);
  }
  fillCards();
}

// Updates the state badges in place, so a poll never moves the focus.
// Answers whether a reader that was busy is not any more.
function updateStates(list) {
  const finished = readers.some((old) => stateTone(old.state) === 'busy' &&
    list.some((r) => r.name === old.name && stateTone(r.state) !== 'busy'));
  const sameNames =
    list.length === readers.length && list.every((r, i) => r.name === readers[i].name);
  if (!sameNames) {
    show(list);
    return finished;
  }
  readers = list;
  for (const reader of list) {
    const badge = document.querySelector(`.state[data-reader="${CSS.escape(reader.name)}"]`);
    if (!badge) continue;
    badge.textContent = reader.state || 'unknown';
    badge.className = `state ${stateTone(reader.state)}`;
  }
  return finished;
}

// Answers whether a reader finished something since the last look.
async function poll() {
  try {
    const answer = await request('GET', '/v1/readers');
    if (answer.status === 200) return updateStates(answer.data.readers || []);
  } catch (e) {
    if (!(e instanceof SignedOut)) setServiceState('Service not answering', 'bad');
  }
  return false;
}

/**
 * Polls the readers in `delay` ms, then every few seconds, and every second
 * while a reader is busy or `afterEach(finished)` answers true, so a reader
 * still waiting for a card and a journal entry still under way show it.
 * `afterEach` runs after each poll; `finished` tells whether a reader that
 * was busy is not any more. Stops when stopPolling() is called.
 */
export function startPolling(delay, afterEach) {
  if (afterEach) afterPoll = afterEach;
  stopPolling();
  polling = true;
  pollTimer = setTimeout(async () => {
    pollTimer = null;
    let soon = false;
    if (!document.hidden) {
      soon = afterPoll(await poll());
    }
    if (!polling || pollTimer !== null) return;
    const anyBusy = readers.some((r) => stateTone(r.state) === 'busy');
    startPolling(anyBusy || soon ? BUSY_POLL_MS : READER_POLL_MS);
  }, delay === undefined ? READER_POLL_MS : delay);
}

export function stopPolling() {
  polling = false;
  if (pollTimer !== null) clearTimeout(pollTimer);
  pollTimer = null;
}
