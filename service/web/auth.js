// Who the page acts for. Today that is the service's token: taken from the
// login address's fragment or typed into the sign-in panel, and kept for this
// browser tab's session only. The sign-in panel and the token live here, so
// the rest of the page asks only whether it is signed in and has its
// requests signed here.

const TOKEN_KEY = 'keycardd.token';
const $ = (id) => document.getElementById(id);

let token = null;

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

/** Makes a fetch request's `init` prove who the page acts for: the token
 *  in the Authorization header, and no cookies. */
export function sign(init) {
  if (token !== null) init.headers.Authorization = `Bearer ${token}`;
  init.credentials = 'omit';
  return init;
}

/** Keeps the token the service accepted for this tab's session. */
export function keep() {
  if (token !== null) sessionStorage.setItem(TOKEN_KEY, token);
}

/** Forgets the token, here and in the tab's storage. */
export function forget() {
  token = null;
  sessionStorage.removeItem(TOKEN_KEY);
}

/** Shows the sign-in panel with `message` (why it is shown, or nothing). */
export function showSignIn(message) {
  $('login').hidden = false;
  $('sign-out').hidden = true;
  $('token-error').textContent = message || '';
  $('token').value = '';
  $('token').focus();
}

/** Hides the sign-in panel once the service has accepted the page. */
export function hideSignIn() {
  $('login').hidden = true;
  $('sign-out').hidden = false;
}

/** Wires the sign-in panel: a typed token is tried with `trySignIn()`, which
 *  shows the outcome; the sign-out button runs `signOut()`. */
export function wireSignIn(trySignIn, signOut) {
  $('login-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const candidate = $('token').value.trim();
    if (candidate === '') {
      $('token-error').textContent = 'Enter the token.';
      return;
    }
    token = candidate;
    trySignIn();
  });
  $('sign-out').addEventListener('click', signOut);
}
