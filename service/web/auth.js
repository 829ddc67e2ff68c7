// Who the page acts for: an operator signed in with a name and password (a
// session cookie the service set), or a token, taken from the login
// address's fragment or typed into the sign-in panel and kept for this
// browser tab's session only. The sign-in panel, the token and the session
// live here, so the rest of the page asks only whether it is signed in, has
// its requests signed here, and learns here what the role may do.

const TOKEN_KEY = 'keycardd.token';
const $ = (id) => document.getElementById(id);

let token = null;
let caller = null; // {operator, role, signed_in, rights, card_types} once known

/** Takes the token from the login address's fragment, if it carries one, and
 *  removes it from the address bar and history; otherwise the token kept for
 *  this tab. Returns true when there is one to try. */
export function takeToken() {
  const fragment = new URLSearchParams(window.location.hash.slice(1));
  const fromAddress = fragment.get('token');
  if (fromAddress !== null) {
    history.replaceState(null, '', window.location.pathname + window.location.search);
    if (fromAddress.trim() !== '') sessionStorage.setItem(TOKEN_KEY, fromAddress.trim());
  }
  token = sessionStorage.getItem(TOKEN_KEY);
  return token !== null;
}

/** Makes a fetch request's `init` prove who the page acts for: the token in
 *  the Authorization header and no cookies, or else the session cookie. */
export function sign(init) {
  if (token !== null) {
    init.headers.Authorization = `Bearer ${token}`;
    init.credentials = 'omit';
  } else {
    init.credentials = 'same-origin';
  }
  return init;
}

/** Keeps the token the service accepted for this tab's session. */
export function keep() {
  if (token !== null) sessionStorage.setItem(TOKEN_KEY, token);
}

/** Forgets the token and the session, here and in the tab's storage; a
 *  session is ended at the service too. */
export function forget() {
  if (token === null && caller && caller.signed_in) {
    fetch('/v1/session', { method: 'DELETE', credentials: 'same-origin' }).catch(() => {});
  }
  token = null;
  caller = null;
  sessionStorage.removeItem(TOKEN_KEY);
  $('who').hidden = true;
}

/** Shows who the page acts for, as GET /v1/session answered, and keeps it. */
export function showCaller(answer) {
  caller = answer;
  const who = $('who');
  who.textContent = answer.signed_in ? `${answer.operator} (${answer.role})` : '';
  who.hidden = !answer.signed_in;
}

/** True when the role may `words` ("encode keys", "read cards"); true for
 *  everything until the service has said who the page acts for. */
export function may(words) {
  return !caller || !Array.isArray(caller.rights) || caller.rights.includes(words);
}

/** Shows the sign-in panel with `message` (why it is shown, or nothing). */
export function showSignIn(message) {
  $('login').hidden = false;
  $('sign-out').hidden = true;
  $('token-error').textContent = message || '';
  $('token').value = '';
  $('password').value = '';
  $('operator').focus();
}

/** Hides the sign-in panel once the service has accepted the page. */
export function hideSignIn() {
  $('login').hidden = true;
  $('sign-out').hidden = false;
}

// Signs in with a name and password; true when the service set a session.
async function signInWithPassword(operator, password) {
  let response;
  try {
    response = await fetch('/v1/session', {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
      body: JSON.stringify({ operator, password }),
    });
  } catch (e) {
    $('token-error').textContent = 'The service does not answer.';
    return false;
  }
  if (response.ok) return true;
  let said = '';
  try {
    said = (await response.json()).error || '';
  } catch (e) {
    said = '';
  }
  $('token-error').textContent = response.status === 429
    ? `Too many failed sign-ins: ${said}.`
    : 'The operator name or the password is wrong.';
  $('password').value = '';
  $('password').focus();
  return false;
}

/** Wires the sign-in panel: a name and password, or a typed token, is tried
 *  with `trySignIn()`, which shows the outcome; the sign-out button runs
 *  `signOut()`. */
export function wireSignIn(trySignIn, signOut) {
  $('login-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    const operator = $('operator').value.trim().toLowerCase();
    const password = $('password').value;
    const candidate = $('token').value.trim();
    if (operator !== '' || password !== '') {
      if (operator === '' || password === '') {
        $('token-error').textContent = 'Enter the operator name and the password.';
        return;
      }
      token = null;
      sessionStorage.removeItem(TOKEN_KEY);
      if (await signInWithPassword(operator, password)) trySignIn();
      return;
    }
    if (candidate === '') {
      $('token-error').textContent = 'Enter the operator name and password, or the token.';
      return;
    }
    token = candidate;
    trySignIn();
  });
  $('sign-out').addEventListener('click', signOut);
}
