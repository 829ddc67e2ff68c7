// The front-desk page of keycardd: encode and read keys through the service's
// HTTP API. Plain modules, no framework, no build step; everything the page
// loads comes from the service itself. This module signs the page in, wires
// the controls and starts it.
//
//   auth.js      who the page acts for (a session or the token) and the sign-in panel
//   api.js       requests to the service
//   desk.js      this desk: its name (the workstation) and its reader
//   readers.js   the readers, their states and card choices
//   keyform.js   the key form's fields and their errors
//   cards.js     encode, read, cancel, and the result box
//   journal.js   the last journal entries
//   messages.js  the service's answers in a clerk's words

import { onSignedOut, request, setServiceState, SignedOut } from './api.js';
import * as auth from './auth.js';
import * as cards from './cards.js';
import * as desk from './desk.js';
import * as form from './keyform.js';
import * as journal from './journal.js';
import * as readers from './readers.js';

// A reader's state settles just after its answer; look again then.
const SETTLE_MS = 300;
const $ = (id) => document.getElementById(id);

// After each poll of the readers: the journal catches up when a reader has
// finished something or an entry shown is still under way.
function afterPoll(finished) {
  const wasUnderWay = journal.hasUnderWay();
  if (finished || wasUnderWay) journal.load();
  return wasUnderWay;
}

function showSignedOut(message) {
  readers.stopPolling();
  $('desk').hidden = true;
  $('desk-button').hidden = true;
  auth.showSignIn(message);
  setServiceState('Signed out', 'bad');
}

function signOut() {
  cards.cancel();
  auth.forget();
  showSignedOut('');
}

// Asks the service who the page acts for; shows the desk, with what that
// role may do, when it accepts the credentials and the sign-in panel when it
// does not.
async function signIn() {
  try {
    const session = await request('GET', '/v1/session');
    if (session.status !== 200) {
      auth.forget();
      showSignedOut(session.data.error || `The service answered ${session.status}.`);
      return;
    }
    auth.keep();
    auth.showCaller(session.data);
    auth.hideSignIn();
    $('desk').hidden = false;
    $('desk-button').hidden = false;
    // The page offers what the role allows.
    $('key-form').hidden = !auth.may('list the readers');
    $('encode').hidden = !auth.may('encode keys');
    $('read').hidden = !auth.may('read cards');
    if (auth.may('list the readers')) {
      const answer = await request('GET', '/v1/readers');
      readers.show(answer.data.readers || [], desk.deskReader());
      readers.startPolling(undefined, afterPoll);
    }
    journal.load();
    form.focusField(null);
  } catch (e) {
    if (!(e instanceof SignedOut)) {
      setServiceState('Service not answering', 'bad');
      showSignedOut('The service does not answer.');
    }
  }
}

function wire() {
  onSignedOut(showSignedOut);
  auth.wireSignIn(signIn, signOut);
  desk.wireDesk(readers.list, (chosen) => {
    if (chosen && chosen.reader) readers.choose(chosen.reader);
    form.focusField(null);
  });
  cards.onFinished(() => {
    journal.load();
    readers.startPolling(SETTLE_MS);
  });
  // The place a typed room number stands for, by the service's room map.
  form.wireFieldErrors(async (number) => {
    const answer = await request('GET', `/v1/rooms/${encodeURIComponent(number)}`);
    return answer.status === 200 ? answer.data : null;
  });

  $('key-form').addEventListener('submit', (event) => {
    event.preventDefault();
    if (!cards.isBusy()) cards.encode();
  });
  // Enter encodes from any control of the form but its buttons, which keep
  // Enter for themselves.
  $('key-form').addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' || event.altKey || event.ctrlKey || event.metaKey) return;
    if (event.target instanceof HTMLButtonElement) return;
    if (event.target.tagName === 'SUMMARY') return; // Enter opens Details
    event.preventDefault();
    if (!cards.isBusy()) $('key-form').requestSubmit();
  });
  $('read').addEventListener('click', () => {
    if (!cards.isBusy()) cards.readCard();
  });
  $('reset').addEventListener('click', () => {
    form.resetForm();
    cards.showResult('idle', 'Ready.');
    form.focusField(null);
  });
  $('cancel').addEventListener('click', cards.cancel);
  document.addEventListener('keydown', (event) => {
    // Esc in the desk dialog closes the dialog only.
    if (event.key === 'Escape' && cards.isBusy() && !$('desk-dialog').open) {
      event.preventDefault();
      cards.cancel();
    }
  });
}

wire();
form.resetForm();
if (auth.takeToken()) {
  signIn();
} else {
  showSignedOut('');
}
