// This desk: the name of the desk the page stands at and the reader on it,
// kept in this browser's local storage. The name goes with every request as
// the X-Workstation header, so the journal says which desk made each key; the
// reader is the one the page chooses when it opens.

const DESK_KEY = 'keycardd.desk';
// The service takes a workstation of up to 64 printable ASCII characters.
const MAX_NAME = 64;
const $ = (id) => document.getElementById(id);

function load() {
  try {
    const desk = JSON.parse(localStorage.getItem(DESK_KEY) || 'null');
    if (desk && typeof desk.name === 'string' && checkDeskName(desk.name) === null) {
      return { name: desk.name, reader: typeof desk.reader === 'string' ? desk.reader : '' };
    }
  } catch (e) {
    // Storage off or its entry unreadable: the page works without a desk.
  }
  return null;
}

let desk = load();

/** Why `name` cannot name a desk, as a sentence, or null when it can. */
export function checkDeskName(name) {
  if (name.trim() === '') return 'Enter the desk\'s name, for example "Front desk 1".';
  if (name.length > MAX_NAME) return `Use at most ${MAX_NAME} characters.`;
  if (!/^[\x20-\x7e]+$/.test(name)) {
    return 'Use letters A-Z, digits, spaces and signs only (no accents).';
  }
  return null;
}

/** The desk's name for the X-Workstation header, or '' when none is set. */
export function workstation() {
  return desk ? desk.name : '';
}

/** The reader at this desk, or '' when none is set. */
export function deskReader() {
  return desk ? desk.reader : '';
}

function showButton() {
  $('desk-button').textContent = desk ? `Desk: ${desk.name}` : 'Set this desk';
}

function fillReaderChoice(readers) {
  const select = $('desk-reader');
  const any = document.createElement('option');
  any.value = '';
  any.textContent = 'None: choose each time';
  select.replaceChildren(any, ...readers.map((reader) => {
    const option = document.createElement('option');
    option.value = reader.name;
    option.textContent = reader.name;
    return option;
  }));
  select.value = readers.some((r) => r.name === deskReader()) ? deskReader() : '';
}

/**
 * Wires the desk button and its dialog. `readers()` answers the service's
 * readers ([{name}]) for the reader choice; `onChange(desk)` runs after the
 * desk is saved ({name, reader}) or forgotten (null).
 */
export function wireDesk(readers, onChange) {
  const dialog = $('desk-dialog');
  const error = $('error-desk-name');
  showButton();
  $('desk-button').addEventListener('click', () => {
    $('desk-name').value = workstation();
    error.textContent = '';
    $('desk-name').removeAttribute('aria-invalid');
    fillReaderChoice(readers());
    dialog.showModal();
    $('desk-name').focus();
  });
  $('desk-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const name = $('desk-name').value.trim();
    const fault = checkDeskName(name);
    if (fault !== null) {
      error.textContent = fault;
      $('desk-name').setAttribute('aria-invalid', 'true');
      $('desk-name').focus();
      return;
    }
    desk = { name, reader: $('desk-reader').value };
    try {
      localStorage.setItem(DESK_KEY, JSON.stringify(desk));
    } catch (e) {
      error.textContent = 'This browser keeps nothing: the desk holds until the page closes.';
    }
    showButton();
    if (error.textContent === '') dialog.close();
    onChange(desk);
  });
  $('desk-forget').addEventListener('click', () => {
    desk = null;
    try {
      localStorage.removeItem(DESK_KEY);
    } catch (e) {
      // Nothing kept, nothing to remove.
    }
    showButton();
    dialog.close();
    onChange(null);
  });
  $('desk-close').addEventListener('click', () => dialog.close());
  $('desk-name').addEventListener('input', () => {
    error.textContent = '';
    $('desk-name').removeAttribute('aria-invalid');
  });
}
