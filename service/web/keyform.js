// The key form: the key's fields as the service names them, their initial
// values, the key as the form sends it and shows it, and the error slot
// beside each field. The clerk types the hotel's room number; the area,
// floor and room byte it stands for follow from the service's room map and
// show under Details, where they can be set by hand (then they are sent
// instead of the number).

const $ = (id) => document.getElementById(id);

// Whole numbers 0 to 255 on the card.
export const BYTE_FIELDS = ['card_type', 'area', 'floor', 'room', 'card_serial', 'floor_count'];
export const DATE_TIME_FIELDS = ['valid_from', 'valid_to'];
export const TIME_FIELDS = ['time_from', 'time_to'];
export const KEY_FIELDS = [...BYTE_FIELDS, 'hotel', ...DATE_TIME_FIELDS, ...TIME_FIELDS];
// The hotel's room number, which stands for area, floor and room.
export const ROOM_NUMBER = 'room_number';
const PLACE_FIELDS = ['area', 'floor', 'room'];
// Request members with an input of their own, for errors naming them.
export const ERROR_FIELDS = [ROOM_NUMBER, ...KEY_FIELDS, 'card', 'reader'];

// The encoder form's initial texts; the validity is set on reset.
const INITIAL = {
  card_type: '1', hotel: '333033', area: '1', floor: '1', room: '1', card_serial: '1',
  floor_count: '0', time_from: '00:00', time_to: '23:59',
};

// The field a clerk starts with and comes back to after each operation.
export const FIRST_FIELD = ROOM_NUMBER;

// True once area, floor or room were set by hand for the room number shown.
let placeByHand = false;

/** What kind of value a request member holds: 'byte', 'hotel', 'date-time',
 *  'time', or the member's own name ('card', 'reader'). */
export function fieldKind(name) {
  if (BYTE_FIELDS.includes(name)) return 'byte';
  if (DATE_TIME_FIELDS.includes(name)) return 'date-time';
  if (TIME_FIELDS.includes(name)) return 'time';
  return name;
}

/** The room a key or journal entry is for, as the desk names it: the hotel's
 *  room number where one is known, else the room byte. */
export function roomOf(key) {
  if (!key) return '';
  if (key.room_number) return String(key.room_number);
  if (key.room === null || key.room === undefined) return '';
  return String(key.room);
}

// The place's one-line summary beside the Details toggle.
function showPlaceSummary() {
  const [area, floor, room] = PLACE_FIELDS.map((name) => $(name).value.trim());
  $('place-summary').textContent =
    `area ${area || '?'} · floor ${floor || '?'} · room byte ${room || '?'}` +
    (placeByHand ? ' (set by hand)' : '');
}

/** Shows the place a room number stands for: {area, floor, room}. */
export function showPlace(place) {
  for (const name of PLACE_FIELDS) {
    if (place[name] !== undefined && place[name] !== null) $(name).value = String(place[name]);
    clearFieldError(name);
  }
  placeByHand = false;
  showPlaceSummary();
}

function pad(n) {
  return String(n).padStart(2, '0');
}

/** A date as a datetime-local field holds it: "YYYY-MM-DDTHH:MM", local time. */
export function localMinute(date) {
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}` +
    `T${pad(date.getHours())}:${pad(date.getMinutes())}`;
}

/** The error fields' labels as the page shows them: {room: 'Room', ...}. */
export function fieldLabels() {
  const labels = {};
  for (const name of ERROR_FIELDS) {
    const label = document.querySelector(`label[for="${name}"]`);
    labels[name] = label ? label.textContent.trim() : name;
  }
  labels.reader = 'Reader';
  return labels;
}

/** Validity from now until tomorrow noon; the other fields as the form starts. */
export function resetForm() {
  for (const [name, value] of Object.entries(INITIAL)) $(name).value = value;
  $(ROOM_NUMBER).value = '';
  placeByHand = false;
  showPlaceSummary();
  const now = new Date();
  const tomorrowNoon = new Date(now.getFullYear(), now.getMonth(), now.getDate() + 1, 12, 0);
  $('valid_from').value = localMinute(now);
  $('valid_to').value = localMinute(tomorrowNoon);
  clearFieldErrors();
}

/** The key as the form sends it: the room number, or area, floor and room
 *  when they were set by hand or no number is typed. A number field that
 *  does not read as a number, an empty one included, goes as its text, which
 *  the service refuses, so that no blank field quietly takes a default. */
export function readKey() {
  const key = {};
  const number = $(ROOM_NUMBER).value.trim();
  const byNumber = number !== '' && !placeByHand;
  if (byNumber) key.room_number = number;
  for (const name of BYTE_FIELDS) {
    if (byNumber && PLACE_FIELDS.includes(name)) continue;
    const text = $(name).value.trim();
    const value = Number(text);
    key[name] = text !== '' && Number.isFinite(value) ? value : text;
  }
  key.hotel = $('hotel').value.trim();
  for (const name of [...DATE_TIME_FIELDS, ...TIME_FIELDS]) key[name] = $(name).value;
  return key;
}

/** Fills the form with a key the service read from a card, and the room
 *  number the service's map gives for its place (null: none). */
export function showKey(key, roomNumber) {
  for (const name of KEY_FIELDS) {
    if (key[name] === undefined || key[name] === null) continue;
    $(name).value = String(key[name]);
  }
  $(ROOM_NUMBER).value = roomNumber || '';
  placeByHand = !roomNumber;
  showPlaceSummary();
}

function inputOf(name) {
  return name === 'reader' ? document.querySelector('input[name="reader"]') : $(name);
}

/** Clears one field's error. */
export function clearFieldError(name) {
  const slot = $(`error-${name}`);
  if (slot) {
    slot.textContent = '';
    slot.removeAttribute('title');
  }
  const input = inputOf(name);
  if (input) input.removeAttribute('aria-invalid');
}

export function clearFieldErrors() {
  for (const name of ERROR_FIELDS) clearFieldError(name);
}

/** Shows `sentence` beside field `name` and marks the field; `detail`, the
 *  service's own words, shows on hover. Returns false when the field has no
 *  error slot. */
export function showFieldError(name, sentence, detail) {
  const slot = $(`error-${name}`);
  if (!slot) return false;
  slot.textContent = sentence;
  if (detail && detail !== sentence) slot.title = detail;
  const input = inputOf(name);
  if (input) input.setAttribute('aria-invalid', 'true');
  return true;
}

/** Puts the focus on field `name` (the first field when it has none) and
 *  selects its text. */
export function focusField(name) {
  const target = (name && $(name)) || $(FIRST_FIELD);
  target.focus();
  if (target.select) target.select();
}

/** A field's error goes once the field changes. A typed room number is
 *  looked up with `lookup(number)` (answering {area, floor, room} or null)
 *  a moment after the last key; area, floor or room typed by hand are sent
 *  instead of the number until the number changes. */
export function wireFieldErrors(lookup) {
  for (const name of ERROR_FIELDS) {
    const input = $(name);
    if (input) input.addEventListener('input', () => clearFieldError(name));
  }
  let timer = null;
  let asked = 0;
  $(ROOM_NUMBER).addEventListener('input', () => {
    placeByHand = false;
    clearTimeout(timer);
    const number = $(ROOM_NUMBER).value.trim();
    const ask = ++asked;
    if (number === '' || !lookup) {
      showPlaceSummary();
      return;
    }
    timer = setTimeout(async () => {
      const place = await lookup(number).catch(() => null);
      // Only the answer for the number still in the field counts.
      if (ask === asked && place) showPlace(place);
    }, 250);
  });
  for (const name of PLACE_FIELDS) {
    $(name).addEventListener('input', () => {
      placeByHand = true;
      ++asked;
      clearFieldError(ROOM_NUMBER);
      showPlaceSummary();
    });
  }
}
