// Plain words for the front desk. The service answers programs: its errors
// name request members ("key.valid_to") and carry a program's detail. Here
// they become sentences a clerk reads at a glance, in the page's own terms:
// the fields' labels, dates and times as the fields show them, and what to do
// next. The service's sentence goes along as the detail, for a hover.
// Nothing here touches the page; every function answers words.

import { ERROR_FIELDS, fieldKind } from './keyform.js';

const CARD_NAMES = { em4150: 'EM4150 tag', t5557: 'T5557 tag', sle4442: 'SLE4442 card' };

/** A card kind as the card list names it ("EM4150 tag"). */
export function cardName(card) {
  return CARD_NAMES[card] || String(card || '');
}

// "YYYY-MM-DDTHH:MM" (as a datetime-local field holds it) as a local Date, or null.
function parseMinute(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})/.exec(String(text || ''));
  if (!m) return null;
  const date = new Date(+m[1], +m[2] - 1, +m[3], +m[4], +m[5]);
  return Number.isNaN(date.getTime()) ? null : date;
}

const DATE_TIME = {
  year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit',
};
const TIME = { hour: '2-digit', minute: '2-digit' };

/** A date and time "YYYY-MM-DDTHH:MM" as a date-and-time field shows it in
 *  this browser's language ("12/13/2026, 12:00 PM"); other text as it is. */
export function shownDateTime(text, locale) {
  const date = parseMinute(text);
  if (!date) return String(text || '');
  return new Intl.DateTimeFormat(locale, DATE_TIME).format(date);
}

/** A time of day "HH:MM" as a time field shows it ("02:00 PM"). */
export function shownTime(text, locale) {
  const m = /^(\d{2}):(\d{2})$/.exec(String(text || ''));
  if (!m) return String(text || '');
  return new Intl.DateTimeFormat(locale, TIME).format(new Date(2000, 0, 1, +m[1], +m[2]));
}

// The form field a request member names ("key.room", "room", "card"), or null.
function memberField(member) {
  if (typeof member !== 'string') return null;
  const last = member.split(/[./]/).pop();
  return ERROR_FIELDS.includes(last) ? last : null;
}

/** The field faults of an error answer's body as [{field, detail}]: its
 *  "fields" list when it has one, otherwise the member its sentence starts
 *  with (a 400's wrong type), or the card a reader does not take. */
export function fieldFaults(data) {
  const sentence = String(data.error || '');
  if (Array.isArray(data.fields) && data.fields.length > 0) {
    return data.fields
      .map((f) => ({ field: memberField(f.field), detail: String(f.error || sentence) }))
      .filter((f) => f.field !== null);
  }
  if (/\btakes no\b/.test(sentence)) return [{ field: 'card', detail: sentence }];
  const subject = /^((?:key\.)?[a-z_]+) /.exec(sentence);
  const named = subject && memberField(subject[1]);
  return named ? [{ field: named, detail: sentence }] : [];
}

function isBlank(value) {
  return value === undefined || value === null || String(value).trim() === '';
}

/**
 * The clerk's sentence for a refused field.
 *   field   the form field ('room', 'valid_to', 'card', ...)
 *   detail  the service's sentence about it
 *   context {labels: the fields' labels, sent: the request's members as sent
 *           (the key's, reader, card), now: a Date, locale (optional)}
 */
export function fieldSentence(field, detail, context) {
  const { labels = {}, sent = {}, now = new Date(), locale } = context || {};
  const label = labels[field] || field;
  const value = sent[field];
  switch (fieldKind(field)) {
  case 'byte':
    if (isBlank(value)) return `${label} is empty: enter 0 to 255.`;
    if (!Number.isInteger(value)) return `${label} must be a whole number, 0 to 255.`;
    if (value < 0 || value > 255) return `${label} must be 0 to 255, not ${value}.`;
    return `${label} ${value} is refused: check it.`;
  case 'hotel':
    if (isBlank(value)) return `${label} is empty: enter its six characters, each 0-9 or A-F.`;
    if (/^[0-9A-Fa-f]{6}$/.test(value)) return `${label} ${value} is refused: check it.`;
    return `${label} must be six characters, each 0-9 or A-F, not "${value}".`;
  case 'date-time': {
    const date = parseMinute(value);
    if (!date) return `${label} is empty: choose a date and time.`;
    if (date.getFullYear() < 2000 || date.getFullYear() > 2099)
      return `${label} must lie in the years 2000 to 2099.`;
    const shown = shownDateTime(value, locale);
    if (field === 'valid_to') {
      const from = parseMinute(sent.valid_from);
      if (from && date < from) {
        return `${label} (${shown}) is before ${labels.valid_from || 'valid_from'} ` +
          `(${shownDateTime(sent.valid_from, locale)}): choose a later end.`;
      }
      const minute = new Date(now.getFullYear(), now.getMonth(), now.getDate(), now.getHours(),
        now.getMinutes());
      if (date < minute || /\b(passed|expired|past|over)\b/i.test(detail)) {
        return `${label} (${shown}) has passed: this key would open no door. ` +
          'Choose a later end.';
      }
    }
    return `${label} (${shown}) is refused: choose another date and time.`;
  }
  case 'time':
    if (isBlank(value)) return `${label} is empty: choose a time of day.`;
    if (/^([01]\d|2[0-3]):[0-5]\d$/.test(value)) {
      return `${label} (${shownTime(value, locale)}) is refused: choose another time.`;
    }
    return `${label} must be a time of day from ${shownTime('00:00', locale)} to ` +
      `${shownTime('23:59', locale)}.`;
  case 'room_number':
    if (/\bboth\b/.test(detail)) {
      return `Give ${label} or set area, floor and room under Details, not both.`;
    }
    if (isBlank(value)) return `${label} is empty: type the room number.`;
    return `${label} ${value} is not a room of this hotel: check the number.`;
  case 'card':
    if (sent.reader) {
      return `Reader ${sent.reader} does not take ${cardName(value)}s: choose another card ` +
        'or reader.';
    }
    return `${label}: choose a card the reader takes.`;
  case 'reader':
    return 'Choose a reader.';
  default:
    return `Check ${label}.`;
  }
}

// The button that starts an operation again.
const BUTTONS = { encode: 'Encode', read: 'Read card' };
const VERBS = { encode: 'Not encoded', read: 'Not read' };

/**
 * What a failed answer means to the clerk:
 *   {text, detail, fields: [{field, sentence, detail}]}
 * `text` is the sentence for the result box, `detail` the service's own
 * words, `fields` the sentences to show beside refused fields.
 *   operation 'encode' or 'read'
 *   answer    {status, data} as the service answered
 *   context   as fieldSentence takes it (sent.reader names the reader)
 */
export function explainFailure(operation, answer, context) {
  const data = answer.data || {};
  const status = answer.status;
  const said = String(data.error || `the service answered ${status} without a reason`);
  const reader = (context && context.sent && context.sent.reader) || '';
  const verb = VERBS[operation] || 'Not done';
  const out = (text, fields = []) => ({ text, detail: said, fields });

  if (status === 400 || status === 422) {
    const labels = (context && context.labels) || {};
    const faults = fieldFaults(data).map((f) => ({
      field: f.field,
      label: labels[f.field] || f.field,
      detail: f.detail,
      sentence: fieldSentence(f.field, f.detail, context),
    }));
    if (faults.length === 1) return out(`${verb}: check ${faults[0].label}.`, faults);
    if (faults.length > 1) return out(`${verb}: check the ${faults.length} marked fields.`, faults);
    if (status === 422 && data.result === 255) {
      return out('This card holds no valid key: it is blank or was written by another system.');
    }
    return out(`${verb}: the service refused the request.`);
  }
  if (status === 403) {
    // The caller's role may not do this; a refused card type names its field.
    const sentence = `${said.charAt(0).toUpperCase()}${said.slice(1)}.`;
    const faults = fieldFaults(data).map((f) => ({ field: f.field, sentence, detail: f.detail }));
    return out(`${verb}: ${sentence}`, faults);
  }
  if (status === 504) {
    return out(`No card on the reader. Place the card and press ${BUTTONS[operation] ||
      'the button again'}.`);
  }
  if (status === 409) {
    if (data.verified === false) {
      return out('The key was written but did not read back the same. Encode the card again.');
    }
    const done = operation === 'read' ? 'read' : 'written';
    return out(`The card could not be ${done}. Hold it still on the reader and try again, ` +
      'or use another card.');
  }
  if (status === 404 && /\breader\b/.test(said)) {
    const sentence = `There is no reader ${reader}: choose another.`;
    return out(sentence, [{ field: 'reader', sentence, detail: said }]);
  }
  if (status === 503) {
    if (/\bcancelled\b/.test(said)) return out('Cancelled. The card was not touched.');
    if (/\bbusy\b/.test(said)) {
      return out(`Reader ${reader} is busy with another card. Wait a moment and try again.`);
    }
    if (/\bjournal\b/.test(said)) {
      return out('The journal cannot be written, so no card was touched. Call the IT staff.');
    }
    if (/\bstopping\b/.test(said)) return out('The service is stopping. No card was touched.');
    if (/\b(does not answer|cannot be opened)\b/.test(said)) {
      return out(`Reader ${reader} does not answer. Check that it is plugged in, then try ` +
        'again.');
    }
  }
  return out(`${verb}: ${said}.`);
}

// The journal's words for its operations.
const OPERATIONS = {
  'write-key': 'encode',
  'read-key': 'read',
  'pms-new-key': 'PMS new key',
  'pms-duplicate-key': 'PMS copy',
  'pms-room-move': 'PMS room move',
  'pms-read-key': 'PMS read',
  'pms-checkout': 'PMS check-out',
};

/** A journal operation in the desk's words ("write-key" is "encode"). */
export function operationName(operation) {
  return OPERATIONS[operation] || String(operation || '');
}

/**
 * A journal entry's outcome as [words, tone], tone one of good, bad, busy,
 * quiet. A completed entry without a result is a wait for a card that was
 * cancelled: the card was never tried. "outcome unknown" is kept for an
 * entry the service could not finish (it stopped mid-way).
 */
export function entryOutcome(entry) {
  if (entry.outcome === 'pending') return ['under way', 'busy'];
  if (entry.outcome === 'unknown') return ['outcome unknown', 'bad'];
  if (entry.result === null || entry.result === undefined) {
    return entry.outcome === 'complete' ? ['cancelled', 'quiet'] : ['outcome unknown', 'bad'];
  }
  if (entry.result !== 0) return [entry.meaning || `failed (${entry.result})`, 'bad'];
  if (entry.verified === true) return ['verified', 'good'];
  if (entry.verified === false) return ['not verified', 'busy'];
  if (entry.operation === 'pms-checkout' && entry.meaning) return [entry.meaning, 'good'];
  return ['ok', 'good'];
}
