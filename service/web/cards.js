// Card operations: encode a key, read a card, cancel the wait for a card;
// the result box that says how each went, and the page's busy state while
// one runs.

import { request, SignedOut, setServiceState } from './api.js';
import * as form from './keyform.js';
import { explainFailure, shownDateTime, shownTime } from './messages.js';
import { selectedReader } from './readers.js';

const $ = (id) => document.getElementById(id);

let busy = null; // {controller, reader} while a card operation runs
let afterEach = () => {};

/** True while a card operation runs. */
export function isBusy() {
  return busy !== null;
}

/** Sets what runs after each operation (the journal and the readers look again). */
export function onFinished(handler) {
  afterEach = handler;
}

/** Shows `text` in the result box in `tone` (idle, waiting, success,
 *  warning, error), with a smaller `detail` line below it; `more`, the
 *  service's own words, shows on hover. */
export function showResult(tone, text, detail, more) {
  const box = $('result');
  box.className = `result ${tone}`;
  if (more) box.title = more;
  else box.removeAttribute('title');
  const main = document.createElement('span');
  main.className = 'result-text';
  main.textContent = text;
  box.replaceChildren(main);
  if (detail) {
    const small = document.createElement('span');
    small.className = 'result-detail';
    small.textContent = detail;
    box.append(small);
  }
}

// The answer's card and journal entry, for the line below the result.
function resultDetail(data, reader) {
  const parts = [];
  if (reader) parts.push(`Reader ${reader}`);
  if (data.card_uid) parts.push(`card ${data.card_uid}`);
  if (data.journal_id !== undefined) parts.push(`journal no. ${data.journal_id}`);
  return parts.join(' · ');
}

// The answer's card result in the service's words, for a hover.
function resultWords(data) {
  if (data.result === undefined || data.result === null) return '';
  return `result ${data.result}${data.meaning ? ` (${data.meaning})` : ''}`;
}

function setBusy(reader) {
  busy = { controller: new AbortController(), reader };
  $('controls').disabled = true;
  $('waiting').hidden = false;
  showResult('waiting', 'Place the card on the reader…', `Reader ${reader}`);
  $('cancel').focus();
  return busy.controller.signal;
}

function setIdle() {
  busy = null;
  $('controls').disabled = false;
  $('waiting').hidden = true;
}

// Runs `work(reader, signal)` on the chosen reader with the page busy; it
// answers the field to focus next, or nothing for the first field.
async function run(work) {
  const reader = selectedReader();
  form.clearFieldErrors();
  if (!reader) {
    form.showFieldError('reader', 'Choose a reader.');
    showResult('error', 'Choose a reader.');
    return;
  }
  const signal = setBusy(reader);
  let focus = null;
  try {
    focus = await work(reader, signal);
  } catch (e) {
    if (e instanceof SignedOut) {
      setIdle();
      return;
    }
    if (signal.aborted) {
      showResult('warning', 'Cancelled.', `Reader ${reader}`);
    } else if (e && e.name === 'TimeoutError') {
      showResult('error', 'The service did not answer in time.');
    } else {
      showResult('error', 'The service does not answer.');
      setServiceState('Service not answering', 'bad');
    }
  }
  setIdle();
  afterEach();
  form.focusField(focus);
}

// Shows a failed answer in plain words: beside each refused field and in the
// result box. Answers the first refused field, to focus it.
function showFailure(operation, answer, sent) {
  const failure = explainFailure(operation, answer,
    { labels: form.fieldLabels(), sent, now: new Date() });
  let first = null;
  for (const f of failure.fields) {
    if (form.showFieldError(f.field, f.sentence, f.detail) && first === null) first = f.field;
  }
  const more = [failure.detail, resultWords(answer.data)].filter((d) => d).join(' · ');
  showResult('error', failure.text, resultDetail(answer.data, first ? '' : sent.reader), more);
  return first;
}

/** Encodes the form's key on the chosen reader's card. */
export function encode() {
  return run(async (reader, signal) => {
    const body = { reader, card: $('card').value, key: form.readKey() };
    const answer = await request('POST', '/v1/keys', body, signal);
    if (answer.status !== 201 && answer.status !== 200) {
      return showFailure('encode', answer, { ...body.key, reader, card: body.card });
    }
    const data = answer.data;
    const room =
      form.roomOf({ ...body.key, room_number: data.room_number || body.key.room_number });
    if (data.verified === false) {
      showResult('warning', `Key for room ${room} written, not verified.`,
        resultDetail(data, reader), resultWords(data));
    } else {
      showResult('success', `Key for room ${room} written and verified.`,
        `Valid until ${shownDateTime(body.key.valid_to)} · ${resultDetail(data, reader)}`,
        resultWords(data));
    }
    return null;
  });
}

/** Reads the key on the chosen reader's card into the form. */
export function readCard() {
  return run(async (reader, signal) => {
    const card = $('card').value;
    const path = `/v1/readers/${encodeURIComponent(reader)}/key?card=${encodeURIComponent(card)}`;
    const answer = await request('GET', path, undefined, signal);
    if (answer.status !== 200 || !answer.data.key) {
      return showFailure('read', answer, { reader, card });
    }
    const key = answer.data.key;
    const roomNumber = answer.data.room_number || null;
    form.showKey(key, roomNumber);
    showResult('success',
      `Room ${form.roomOf({ ...key, room_number: roomNumber })}, valid until ` +
        `${shownDateTime(key.valid_to)}.`,
      `From ${shownDateTime(key.valid_from)} · area ${key.area} · floor ${key.floor} · room ` +
        `byte ${key.room} · daily ` +
        `${shownTime(key.time_from)} to ${shownTime(key.time_to)} · ` +
        resultDetail(answer.data, reader),
      resultWords(answer.data));
    return null;
  });
}

/** Cancels the wait for a card. Closing the page's request alone would leave
 *  the service waiting for a card it would still write: it is told to stop
 *  waiting first. */
export function cancel() {
  if (!busy) return;
  request('POST', `/v1/readers/${encodeURIComponent(busy.reader)}/cancel`).catch(() => {});
  busy.controller.abort();
}
