// The front-desk page of keycardd: encode and read keys through the service's
// HTTP API. Plain script, no framework; everything it loads comes from the
// service itself.
'use strict';

(() => {
  const TOKEN_KEY = 'keycardd.token';
  const JOURNAL_ROWS = 20;
  const READER_POLL_MS = 5000;
  const BUSY_POLL_MS = 1000;
  // A reader's state settles just after its answer; look again then.
  const SETTLE_MS = 300;
  // The service bounds every card wait itself; this only keeps a lost
  // connection from leaving the page waiting for ever.
  const REQUEST_LIMIT_MS = 120000;

  // The key's members, as the service names them, and their initial values
  // (the encoder form's initial texts; the validity is set on load).
  const NUMBER_FIELDS = ['card_type', 'area', 'floor', 'room', 'card_serial', 'floor_count'];
  const INITIAL = {
    card_type: '1', hotel: '333033', area: '1', floor: '1', room: '1', card_serial: '1',
    floor_count: '0', time_from: '00:00', time_to: '23:59',
  };
  const KEY_FIELDS = [...NUMBER_FIELDS, 'hotel', 'valid_from', 'valid_to', 'time_from', 'time_to'];
  // Request members that have an input of their own, for errors naming them.
  const ERROR_FIELDS = [...KEY_FIELDS, 'card', 'reader'];
  const CARDS_BY_KIND = { rf: ['em4150', 't5557'], contact: ['sle4442'] };
  const CARD_NAMES = { em4150: 'EM4150 tag', t5557: 'T5557 tag', sle4442: 'SLE4442 card' };

  const $ = (id) => document.getElementById(id);
  let token = null;
  let readers = [];
  let busy = null; // {controller, reader} while a card operation runs
  let pollTimer = null;

  // ---- token --------------------------------------------------------------

  // Takes the token from the login address's fragment, keeps it for this
  // browser session only, and removes it from the address bar and history.
  function takeToken() {
    const fragment = new URLSearchParams(window.location.hash.slice(1));
    const fromAddress = fragment.get('token');
    if (fromAddress !== null) {
      history.replaceState(null, '', window.location.pathname + window.location.search);
      if (fromAddress.trim() !== '') sessionStorage.setItem(TOKEN_KEY, fromAddress.trim());
    }
    return sessionStorage.getItem(TOKEN_KEY);
  }

  function forgetToken() {
    token = null;
    sessionStorage.removeItem(TOKEN_KEY);
  }

  function showLogin(message) {
    stopPolling();
    $('desk').hidden = true;
    $('sign-out').hidden = true;
    $('login').hidden = false;
    $('token-error').textContent = message || '';
    $('token').value = '';
    $('token').focus();
    setService('Signed out', 'bad');
  }

  async function signIn(candidate) {
    token = candidate;
    const answer = await api('GET', '/v1/readers');
    if (answer.status !== 200) {
      showLogin(answer.data.error || `The service answered ${answer.status}.`);
      return;
    }
    sessionStorage.setItem(TOKEN_KEY, token);
    $('login').hidden = true;
    $('desk').hidden = false;
    $('sign-out').hidden = false;
    showReaders(answer.data.readers || []);
    startPolling();
    loadJournal();
    $('room').focus();
    $('room').select();
  }

  // ---- HTTP -----------------------------------------------------------------

  class SignedOut extends Error {}

  // One request to the service. Answers {status, data}; a 401 forgets the
  // token and asks for it again.
  async function api(method, path, body, signal) {
    const headers = { Accept: 'application/json', Authorization: `Bearer ${token}` };
    const init = { method, headers, cache: 'no-store', credentials: 'omit', redirect: 'error' };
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
      forgetToken();
      showLogin((data && data.error) || 'The service refused the token.');
      throw new SignedOut();
    }
    setService('Service running', 'good');
    return { status: response.status, data: data || {} };
  }

  function setService(text, tone) {
    const el = $('service');
    el.textContent = text;
    el.className = `service ${tone || ''}`;
  }

  // ---- readers ----------------------------------------------------------------

  function stateTone(state) {
    const s = String(state || '').toLowerCase();
    if (s === 'idle') return 'good';
    if (s === 'busy') return 'busy';
    return 'bad';
  }

  function showReaders(list) {
    readers = list;
    const box = $('reader-list');
    const chosen = selectedReader();
    box.replaceChildren();
    if (list.length === 0) {
      const p = document.createElement('p');
      p.className = 'muted';
      p.textContent = 'The service has no readers.';
      box.append(p);
    }
    list.forEach((reader, index) => {
      const label = document.createElement('label');
      label.className = 'reader';
      const radio = document.createElement('input');
      radio.type = 'radio';
      radio.name = 'reader';
      radio.value = reader.name;
      radio.checked = chosen ? chosen === reader.name : index === 0;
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
    });
    fillCards();
  }

  function selectedReader() {
    const radio = document.querySelector('input[name="reader"]:checked');
    return radio ? radio.value : null;
  }

  // The card choices follow the chosen reader's kind.
  function fillCards() {
    const select = $('card');
    const reader = readers.find((r) => r.name === selectedReader());
    const cards = (reader && (reader.cards || CARDS_BY_KIND[reader.kind])) ||
      ['em4150', 't5557', 'sle4442'];
    const keep = select.value;
    select.replaceChildren(
      ...cards.map((card) => {
        const option = document.createElement('option');
        option.value = card;
        option.textContent = CARD_NAMES[card] || card;
        return option;
      }),
    );
    if (cards.includes(keep)) select.value = keep;
  }

  async function pollReaders() {
    try {
      const answer = await api('GET', '/v1/readers');
      if (answer.status === 200) updateReaderStates(answer.data.readers || []);
    } catch (e) {
      if (!(e instanceof SignedOut)) setService('Service not answering', 'bad');
    }
  }

  // Updates the state badges in place, so a poll never moves the focus. A
  // reader that has finished something brings the journal up to date.
  function updateReaderStates(list) {
    const finished = readers.some((old) => stateTone(old.state) === 'busy' &&
      list.some((r) => r.name === old.name && stateTone(r.state) !== 'busy'));
    if (finished) loadJournal();
    const sameNames =
      list.length === readers.length && list.every((r, i) => r.name === readers[i].name);
    if (!sameNames) {
      showReaders(list);
      return;
    }
    readers = list;
    list.forEach((reader) => {
      const badge = document.querySelector(`.state[data-reader="${CSS.escape(reader.name)}"]`);
      if (!badge) return;
      badge.textContent = reader.state || 'unknown';
      badge.className = `state ${stateTone(reader.state)}`;
    });
  }

  // Polls the readers every few seconds, every second while one is busy, so
  // a reader that is still waiting for a card shows it.
  function schedulePoll(delay) {
    stopPolling();
    pollTimer = setTimeout(async () => {
      pollTimer = null;
      if (!document.hidden) await pollReaders();
      if (pollTimer !== null || token === null) return;
      const anyBusy = readers.some((r) => stateTone(r.state) === 'busy');
      schedulePoll(anyBusy ? BUSY_POLL_MS : READER_POLL_MS);
    }, delay);
  }

  function startPolling() {
    schedulePoll(READER_POLL_MS);
  }

  function stopPolling() {
    if (pollTimer !== null) clearTimeout(pollTimer);
    pollTimer = null;
  }

  // ---- the key form -------------------------------------------------------------

  function pad(n) {
    return String(n).padStart(2, '0');
  }

  function localMinute(date) {
    return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}` +
      `T${pad(date.getHours())}:${pad(date.getMinutes())}`;
  }

  // Validity from now until tomorrow noon; the other fields as the form starts.
  function resetForm() {
    for (const [name, value] of Object.entries(INITIAL)) $(name).value = value;
    const now = new Date();
    const tomorrowNoon = new Date(now.getFullYear(), now.getMonth(), now.getDate() + 1, 12, 0);
    $('valid_from').value = localMinute(now);
    $('valid_to').value = localMinute(tomorrowNoon);
    clearFieldErrors();
  }

  function readKeyFields() {
    const key = {};
    for (const name of NUMBER_FIELDS) {
      const input = $(name);
      // A number input reports its text only when it reads as a number. An
      // empty text goes as a text, which the service refuses in its own
      // words, so that no blank field quietly takes a default.
      const text = input.value.trim();
      const value = Number(text);
      key[name] = text !== '' && Number.isFinite(value) ? value : text;
    }
    key.hotel = $('hotel').value.trim();
    for (const name of ['valid_from', 'valid_to', 'time_from', 'time_to']) key[name] = $(name).value;
    return key;
  }

  function showKey(key) {
    for (const name of KEY_FIELDS) {
      if (key[name] === undefined || key[name] === null) continue;
      $(name).value = String(key[name]);
    }
  }

  function clearFieldErrors() {
    for (const name of ERROR_FIELDS) {
      const slot = $(`error-${name}`);
      if (slot) slot.textContent = '';
      const input = $(name);
      if (input) input.removeAttribute('aria-invalid');
    }
  }

  // The input of a request member as the service names it ("key.room",
  // "room", "card"), or null.
  function memberField(member) {
    if (typeof member !== 'string') return null;
    const last = member.split(/[./]/).pop();
    return ERROR_FIELDS.includes(last) ? last : null;
  }

  // The field faults of an error answer as [field, sentence] pairs: its
  // "fields" list ({field, error} for each value out of range) when it has
  // one, otherwise the member its sentence names (a 400's wrong type).
  function fieldFaults(data) {
    const sentence = String(data.error || '');
    if (Array.isArray(data.fields) && data.fields.length > 0) {
      return data.fields
        .map((f) => [memberField(f.field), String(f.error || sentence)])
        .filter(([name]) => name !== null);
    }
    const subject = /^((?:key\.)?[a-z_]+) /.exec(sentence);
    const named = subject && memberField(subject[1]);
    return named ? [[named, sentence]] : [];
  }

  function showFieldError(name, sentence) {
    const slot = $(`error-${name}`);
    if (!slot) return false;
    slot.textContent = sentence;
    const input = name === 'reader' ? document.querySelector('input[name="reader"]') : $(name);
    if (input) input.setAttribute('aria-invalid', 'true');
    return true;
  }

  // ---- results ----------------------------------------------------------------

  function showResult(tone, text, detail) {
    const box = $('result');
    box.className = `result ${tone}`;
    box.replaceChildren();
    const main = document.createElement('span');
    main.className = 'result-text';
    main.textContent = text;
    box.append(main);
    if (detail) {
      const small = document.createElement('span');
      small.className = 'result-detail';
      small.textContent = detail;
      box.append(small);
    }
  }

  function shownTime(value) {
    return String(value || '').replace('T', ' ');
  }

  function describeError(answer) {
    const data = answer.data;
    if (data.error) return data.error;
    return `The service answered ${answer.status} without a reason.`;
  }

  function resultDetail(data) {
    const parts = [];
    if (data.result !== undefined && data.result !== null) {
      parts.push(`result ${data.result}${data.meaning ? ` (${data.meaning})` : ''}`);
    }
    if (data.card_uid) parts.push(`card ${data.card_uid}`);
    if (data.journal_id !== undefined) parts.push(`journal no. ${data.journal_id}`);
    return parts.join(' · ');
  }

  // ---- card operations ------------------------------------------------------------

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

  async function runOperation(work) {
    const reader = selectedReader();
    clearFieldErrors();
    if (!reader) {
      showFieldError('reader', 'Choose a reader.');
      showResult('error', 'Choose a reader.');
      return;
    }
    const signal = setBusy(reader);
    let focusTarget = 'room';
    try {
      focusTarget = (await work(reader, signal)) || focusTarget;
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
        setService('Service not answering', 'bad');
      }
    }
    setIdle();
    loadJournal();
    schedulePoll(SETTLE_MS);
    const target = $(focusTarget) || $('room');
    target.focus();
    if (target.select) target.select();
  }

  // Shows a failed answer: next to its field for a field error, and always
  // in words in the result. Answers the field to focus.
  function showFailure(verb, answer) {
    const sentence = describeError(answer);
    let first = null;
    if (answer.status === 422 || answer.status === 400) {
      for (const [name, message] of fieldFaults(answer.data)) {
        if (showFieldError(name, message) && first === null) first = name;
      }
    }
    showResult('error', `${verb}: ${sentence}`, resultDetail(answer.data));
    return first;
  }

  async function encode() {
    await runOperation(async (reader, signal) => {
      const body = { reader, card: $('card').value, key: readKeyFields() };
      const answer = await api('POST', '/v1/keys', body, signal);
      if (answer.status === 201 || answer.status === 200) {
        const data = answer.data;
        const room = body.key.room;
        const until = shownTime(body.key.valid_to);
        if (data.verified === false) {
          showResult('warning', `Key for room ${room} written, not verified.`,
            resultDetail(data));
        } else {
          showResult('success', `Key for room ${room} written and verified.`,
            `Valid until ${until} · ${resultDetail(data)}`);
        }
        return null;
      }
      return showFailure('Not encoded', answer);
    });
  }

  async function readCard() {
    await runOperation(async (reader, signal) => {
      const card = encodeURIComponent($('card').value);
      const path = `/v1/readers/${encodeURIComponent(reader)}/key?card=${card}`;
      const answer = await api('GET', path, undefined, signal);
      if (answer.status === 200 && answer.data.key) {
        const key = answer.data.key;
        showKey(key);
        showResult('success',
          `Room ${key.room}, valid ${shownTime(key.valid_from)} to ${shownTime(key.valid_to)}.`,
          `Floor ${key.floor} · area ${key.area} · daily ${key.time_from} to ${key.time_to} · ` +
            resultDetail(answer.data));
        return null;
      }
      return showFailure('Not read', answer);
    });
  }

  // Closing our request alone would leave the service waiting for a card it
  // would still write: it is told to stop waiting first.
  function cancel() {
    if (!busy) return;
    api('POST', `/v1/readers/${encodeURIComponent(busy.reader)}/cancel`).catch(() => {});
    busy.controller.abort();
  }

  // ---- journal --------------------------------------------------------------------

  function cell(row, text, className) {
    const td = document.createElement('td');
    td.textContent = text;
    if (className) td.className = className;
    row.append(td);
  }

  function entryOutcome(entry) {
    if (entry.outcome === 'pending') return ['under way', 'busy'];
    if (entry.result === null || entry.result === undefined) return ['outcome unknown', 'bad'];
    if (entry.result !== 0) return [entry.meaning || `failed (${entry.result})`, 'bad'];
    if (entry.verified === true) return ['verified', 'good'];
    if (entry.verified === false) return ['not verified', 'busy'];
    return ['ok', 'good'];
  }

  // The journal's UTC time as this desk's local time.
  function localTime(text) {
    const time = new Date(text);
    if (Number.isNaN(time.getTime())) return shownTime(text);
    return `${localMinute(time).replace('T', ' ')}:${pad(time.getSeconds())}`;
  }

  async function loadJournal() {
    let answer;
    try {
      answer = await api('GET', `/v1/journal?limit=${JOURNAL_ROWS}`);
    } catch (e) {
      return;
    }
    if (answer.status !== 200) return;
    const body = $('journal');
    body.replaceChildren();
    const entries = (answer.data.entries || []).slice(0, JOURNAL_ROWS);
    if (entries.length === 0) {
      const row = document.createElement('tr');
      cell(row, 'No keys yet.', 'muted');
      row.firstChild.colSpan = 8;
      body.append(row);
    }
    for (const entry of entries) {
      const row = document.createElement('tr');
      row.dataset.id = entry.id;
      cell(row, String(entry.id));
      cell(row, localTime(entry.time));
      cell(row, entry.reader || '');
      cell(row, entry.operation || '');
      cell(row, entry.card || '');
      cell(row, entry.room === null || entry.room === undefined ? '' : String(entry.room));
      const valid = entry.valid_from || entry.valid_to ?
        `${shownTime(entry.valid_from)} – ${shownTime(entry.valid_to)}` : '';
      cell(row, valid, 'valid');
      const [outcome, tone] = entryOutcome(entry);
      cell(row, outcome, `outcome ${tone}`);
      body.append(row);
    }
  }

  // ---- wiring ---------------------------------------------------------------------

  function wire() {
    $('login-form').addEventListener('submit', (event) => {
      event.preventDefault();
      const candidate = $('token').value.trim();
      if (candidate === '') {
        $('token-error').textContent = 'Enter the token.';
        return;
      }
      signIn(candidate).catch((e) => {
        if (!(e instanceof SignedOut)) $('token-error').textContent = 'The service does not answer.';
      });
    });
    $('sign-out').addEventListener('click', () => {
      cancel();
      forgetToken();
      showLogin('');
    });
    $('key-form').addEventListener('submit', (event) => {
      event.preventDefault();
      if (!busy) encode();
    });
    // Enter encodes from any control of the form but its buttons, which
    // keep Enter for themselves.
    $('key-form').addEventListener('keydown', (event) => {
      if (event.key !== 'Enter' || event.altKey || event.ctrlKey || event.metaKey) return;
      if (event.target instanceof HTMLButtonElement) return;
      event.preventDefault();
      if (!busy) $('key-form').requestSubmit();
    });
    $('read').addEventListener('click', () => {
      if (!busy) readCard();
    });
    $('reset').addEventListener('click', () => {
      resetForm();
      showResult('idle', 'Ready.');
      $('room').focus();
      $('room').select();
    });
    $('cancel').addEventListener('click', cancel);
    document.addEventListener('keydown', (event) => {
      if (event.key === 'Escape' && busy) {
        event.preventDefault();
        cancel();
      }
    });
    // A field's error goes once the field changes.
    for (const name of ERROR_FIELDS) {
      const input = $(name);
      if (!input) continue;
      input.addEventListener('input', () => {
        $(`error-${name}`).textContent = '';
        input.removeAttribute('aria-invalid');
      });
    }
  }

  function start() {
    wire();
    resetForm();
    token = takeToken();
    if (!token) {
      showLogin('');
      return;
    }
    signIn(token).catch((e) => {
      if (!(e instanceof SignedOut)) {
        setService('Service not answering', 'bad');
        showLogin('The service does not answer.');
      }
    });
  }

  start();
})();
