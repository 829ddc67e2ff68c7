// The journal: the service's last entries, newest first, in the desk's
// words and this desk's local time.

import { request } from './api.js';
import { roomOf } from './keyform.js';
import { entryOutcome, operationName } from './messages.js';

const JOURNAL_ROWS = 20;
const COLUMNS = 7;
const $ = (id) => document.getElementById(id);

const DATE = new Intl.DateTimeFormat(undefined, {
  year: 'numeric', month: '2-digit', day: '2-digit',
});
const CLOCK = new Intl.DateTimeFormat(undefined, {
  hour: '2-digit', minute: '2-digit', second: '2-digit',
});

const MINUTE = new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit' });

let underWay = false;

// A cell of `text`.
function cell(row, text, className) {
  const td = document.createElement('td');
  td.textContent = text;
  if (className) td.className = className;
  row.append(td);
  return td;
}

// A cell of lines, one above the other.
function lines(row, parts, className) {
  const td = cell(row, '', className);
  for (const part of parts.filter((p) => p !== '')) {
    const line = document.createElement('span');
    line.className = 'line';
    line.textContent = part;
    td.append(line);
  }
  return td;
}

// The journal's UTC time ("...Z") as [date, time] in this desk's local time.
function localTime(text) {
  const time = new Date(text);
  if (Number.isNaN(time.getTime())) return [String(text || ''), ''];
  return [DATE.format(time), CLOCK.format(time)];
}

// A key's validity bound "YYYY-MM-DDTHH:MM" as date and time of day.
function validTime(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})$/.exec(String(text || ''));
  if (!m) return String(text || '');
  const date = new Date(+m[1], +m[2] - 1, +m[3], +m[4], +m[5]);
  return `${DATE.format(date)} ${MINUTE.format(date)}`;
}

function entryRow(entry) {
  const row = document.createElement('tr');
  row.dataset.id = entry.id;
  cell(row, String(entry.id), 'col-no');
  lines(row, localTime(entry.time), 'col-time');
  const where = lines(row, [entry.reader || '', entry.workstation || ''], 'col-reader');
  if (entry.workstation) where.title = `Reader ${entry.reader || '-'} at ${entry.workstation}`;
  lines(row, [operationName(entry.operation), String(entry.card || '').toUpperCase()],
    'col-operation');
  cell(row, roomOf(entry), 'col-room');
  const valid = entry.valid_from || entry.valid_to ?
    [validTime(entry.valid_from), validTime(entry.valid_to)] : [];
  lines(row, valid, 'col-valid');
  const [outcome, tone] = entryOutcome(entry);
  const result = lines(row, [outcome], `col-result tone-${tone}`);
  result.title = outcome;
  return row;
}

/** True when the entries shown hold one still under way. */
export function hasUnderWay() {
  return underWay;
}

/** Loads and shows the last entries. A failed load leaves the list as it is. */
export async function load() {
  let answer;
  try {
    answer = await request('GET', `/v1/journal?limit=${JOURNAL_ROWS}`);
  } catch (e) {
    return;
  }
  if (answer.status !== 200) return;
  const entries = (answer.data.entries || []).slice(0, JOURNAL_ROWS);
  const body = $('journal');
  body.replaceChildren(...entries.map(entryRow));
  underWay = entries.some((e) => e.outcome === 'pending');
  if (entries.length === 0) {
    const row = document.createElement('tr');
    cell(row, 'No keys yet.', 'muted').colSpan = COLUMNS;
    body.append(row);
  }
}
