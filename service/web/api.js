// Requests to the service's HTTP API: the credentials from auth.js, this
// desk's workstation, a time limit, and the service's state in the bar.

import * as auth from './auth.js';
import * as desk from './desk.js';

// The service bounds every card wait itself; this only keeps a lost
// connection from leaving the page waiting for ever.
const REQUEST_LIMIT_MS = 120000;

/** Thrown when the service refused the page's credentials (401): the page
 *  has been signed out and shows the sign-in panel. */
export class SignedOut extends Error {}

let whenSignedOut = () => {};

/** Sets what runs when the service refuses the credentials, with its sentence. */
export function onSignedOut(handler) {
  whenSignedOut = handler;
}

/** Shows the service's state in the bar; tone is good or bad. */
export function setServiceState(text, tone) {
  const el = document.getElementById('service');
  el.textContent = text;
  el.className = `service ${tone || ''}`;
}

/**
 * One request to the service. Answers {status, data} (data {} when the body
 * is not JSON). `signal` ends the request early; so does the time limit
 * (a TimeoutError). A 401 signs the page out and throws SignedOut; a request
 * that reaches no service throws what fetch threw.
 */
export async function request(method, path, body, signal) {
  const headers = { Accept: 'application/json' };
  const workstation = desk.workstation();
  if (workstation) headers['X-Workstation'] = workstation;
  const init = auth.sign({ method, headers, cache: 'no-store', redirect: 'error' });
  if (body !== undefined) {
    headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  // The caller's cancel and the time limit end the request alike.
  const controller = new AbortController();
  const timer = setTimeout(
    () => controller.abort(new DOMException('no answer in time', 'TimeoutError')),
    REQUEST_LIMIT_MS);
  if (signal) signal.addEventListener('abort', () => controller.abort(), { once: true });
  init.signal = controller.signal;
  let response;
  let data = null;
  try {
    response = await fetch(path, init);
    try {
      data = await response.json();
    } catch (e) {
      if (controller.signal.aborted) throw e;
      data = null;
    }
  } finally {
    clearTimeout(timer);
  }
  if (response.status === 401) {
    auth.forget();
    whenSignedOut((data && data.error) || 'The service refused the token.');
    throw new SignedOut();
  }
  setServiceState('Service running', 'good');
  return { status: response.status, data: data || {} };
}
