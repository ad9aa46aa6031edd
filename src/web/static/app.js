// cindervale: the browser application served by the vault's own server.
//
// Rules this application keeps, binding on any change or replacement:
// 1. Server data reaches the page only as text content and element
//    properties, never as markup.
// 2. The session token lives in an HTTP-only cookie; the script never sees it.
// 3. Secret values are fetched only when someone asks to see one and are
//    never written to browser storage.
//
// The page is redrawn whole after every change; each view then loads its own
// data. Values revealed or issued once live only in the page and are gone at
// the next redraw.
'use strict';

// ---- state (memory only) ----

const state = {
  me: null,        // the answer of who-am-I, null when signed out
  projects: [],    // [{name, environments}]
  project: '',
  env: '',
  path: '/',
  tab: 'secrets',
};

// Increases with every whole-page draw, so that a slow load of an earlier
// page never draws into a later one.
let generation = 0;

const TABS = [
  ['secrets', 'Secrets'],
  ['changes', 'Change requests'],
  ['automation', 'Automation'],
  ['access', 'Access'],
  ['signin', 'Sign-in'],
  ['audit', 'Audit log'],
];

const GITHUB_ISSUER = 'https://token.actions.githubusercontent.com';

// ---- building elements (text only, never markup) ----

const SVG_NS = 'http://www.w3.org/2000/svg';

// el('tag', {class, text, on<event>, aria-*, role, for, ...properties}, ...children)
// Children are nodes or texts (texts become text nodes); null, undefined and
// false are skipped and arrays are flattened. A tag 'svg:name' makes an SVG
// element, whose other keys are all attributes (its geometry: x, width, d).
function el(tag, props, ...children) {
  const svg = tag.startsWith('svg:');
  const node = svg ? document.createElementNS(SVG_NS, tag.slice(4)) : document.createElement(tag);
  for (const [key, value] of Object.entries(props || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'innerHTML' || key === 'outerHTML' || key === 'style') throw new Error('el: ' + key + ' is not allowed');
    if (key === 'class' && !svg) node.className = value;
    else if (key === 'text') node.textContent = String(value);
    else if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
    else if (svg || key.startsWith('aria-') || key.startsWith('data-') || key === 'role' || key === 'for') {
      node.setAttribute(key, value === true ? 'true' : String(value));
    } else node[key] = value;
  }
  append(node, children);
  return node;
}

function append(node, children) {
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    if (Array.isArray(child)) append(node, child);
    else node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
}

function root() {
  return document.getElementById('app');
}

function card(title, ...children) {
  return el('section', { class: 'card' }, title ? el('h2', { text: title }) : null, ...children);
}

function notice(text, kind) {
  const alert = kind === 'error' || kind === 'bad';
  return el('p', { class: 'notice ' + (kind || 'info'), role: alert ? 'alert' : 'status', text });
}

function errorNotice(err) {
  return notice(err && err.message ? err.message : String(err), 'error');
}

function tag(text, kind) {
  return el('span', { class: 'tag ' + (kind || ''), text });
}

function muted(text) {
  return el('p', { class: 'muted', text });
}

// A table with a header row; rows are arrays of cells (texts or nodes).
function table(caption, headers, rows) {
  return el('div', { class: 'scroll', tabIndex: 0, role: 'region', 'aria-label': caption },
    el('table', {},
      el('caption', { class: 'visually-hidden', text: caption }),
      el('thead', {}, el('tr', {}, headers.map((h) => el('th', { scope: 'col', text: h })))),
      el('tbody', {}, rows.map((row) => (row instanceof Node ? row : el('tr', {}, row.map((c, i) => cell(headers[i], c))))))));
}

// A table cell that carries its column's header, which a narrow screen
// shows beside the value once the columns are stacked.
function cell(header, ...content) {
  return el('td', { 'data-label': header || undefined }, ...content);
}

// One formatter for every time on the page (building one per call is slow).
const timeFormat = new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'medium' });

function time(value) {
  if (!value) return '';
  const date = new Date(value);
  return Number.isNaN(date.getTime()) ? String(value) : timeFormat.format(date);
}

function fullName(path, name) {
  return path + (path === '/' ? '' : '/') + name;
}

let fieldCount = 0;

// A label and its control, tied by the control's id.
function field(label, input, hint) {
  input.id = input.id || 'field-' + ++fieldCount;
  return el('div', { class: 'field' }, el('label', { for: input.id, text: label }), input, hint ? el('small', { class: 'muted', text: hint }) : null);
}

function input(props) {
  return el('input', { type: 'text', autocomplete: 'off', spellcheck: false, ...props });
}

function select(options, value, props) {
  const node = el('select', props || {}, options.map(([v, label]) => el('option', { value: v, text: label })));
  if (value !== undefined) node.value = value;
  return node;
}

function copyButton(value) {
  const button = el('button', { type: 'button', class: 'small', text: 'Copy' });
  button.addEventListener('click', async () => {
    try {
      await navigator.clipboard.writeText(value);
      button.textContent = 'Copied';
    } catch (err) {
      button.textContent = 'Copy failed';
    }
  });
  return button;
}

// ---- requests ----

class RequestError extends Error {
  constructor(message, status, code) {
    super(message);
    this.status = status;
    this.code = code;
  }
}

const enc = encodeURIComponent;

function envPath() {
  return '/v1/projects/' + enc(state.project) + '/envs/' + enc(state.env);
}

function pathQuery(path) {
  return '?path=' + enc(path);
}

// Every call: same-origin cookies, X-Cindervale-Request, JSON both ways. A
// status outside 2xx raises a RequestError; a 401 while signed in returns to
// the sign-in view.
async function api(method, path, body) {
  const init = { method, credentials: 'same-origin', headers: { 'X-Cindervale-Request': '1' } };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const res = await fetch(path, init);
  const text = await res.text();
  let data = null;
  if (text) {
    try {
      data = JSON.parse(text);
    } catch (err) {
      data = null;
    }
  }
  if (!res.ok) {
    const message = data && typeof data.error === 'string' && data.error ? data.error : 'request failed (' + res.status + ')';
    if (res.status === 401 && state.me) {
      state.me = null;
      showSignIn('Your session has ended. Sign in again.');
    }
    throw new RequestError(message, res.status, data && data.code);
  }
  return data;
}

// A button that runs a request: disabled while it runs, asks first when
// `confirmText` is given, shows a failure in the slot beside it.
function action(label, run, options) {
  const opts = options || {};
  const slot = el('span', { class: 'slot' });
  const button = el('button', { type: 'button', class: opts.class || '', text: label, disabled: !!opts.disabled });
  button.addEventListener('click', async () => {
    if (opts.confirmText && !window.confirm(opts.confirmText)) return;
    button.disabled = true;
    slot.replaceChildren();
    try {
      await run(slot, button);
    } catch (err) {
      slot.replaceChildren(errorNotice(err));
    } finally {
      button.disabled = false;
    }
  });
  return el('span', { class: 'action' }, button, slot);
}

// A form whose submit runs a request the same way.
function form(label, fields, run, extra) {
  const slot = el('div', { class: 'slot' });
  const submit = el('button', { type: 'submit', class: 'primary', text: label });
  const node = el('form', { class: 'form', autocomplete: 'off', novalidate: true }, fields,
    el('div', { class: 'buttons' }, submit, extra || null), slot);
  node.addEventListener('submit', async (event) => {
    event.preventDefault();
    submit.disabled = true;
    slot.replaceChildren();
    try {
      await run(slot);
    } catch (err) {
      slot.replaceChildren(errorNotice(err));
    } finally {
      submit.disabled = false;
    }
  });
  node.submitButton = submit;
  return node;
}

// ---- start, sign-in, sign-out ----

async function start() {
  let me;
  try {
    me = await api('GET', '/v1/whoami');
  } catch (err) {
    if (err.status === 401) return showSignIn();
    generation++;
    root().replaceChildren(el('main', { class: 'center' }, notice('Could not reach the server: ' + err.message, 'error')));
    return;
  }
  state.me = me;
  try {
    state.projects = (await api('GET', '/v1/projects')) || [];
  } catch (err) {
    state.projects = [];
  }
  const current = state.projects.find((p) => p.name === state.project);
  if (!current) {
    const first = state.projects[0];
    state.project = first ? first.name : '';
    state.env = first && first.environments && first.environments.length ? first.environments[0] : '';
  } else if (!(current.environments || []).includes(state.env)) {
    state.env = (current.environments || [])[0] || '';
  }
  drawShell();
}

async function showSignIn(message) {
  const mine = ++generation;
  root().replaceChildren();
  let sso = false;
  try {
    const res = await fetch('/v1/sso/enabled', { credentials: 'same-origin' });
    if (res.ok) sso = (await res.json()).enabled === true;
  } catch (err) {
    sso = false;
  }
  if (mine !== generation) return;

  const id = input({ id: 'client-id', name: 'client_id', required: true });
  const secret = input({ id: 'client-secret', name: 'client_secret', type: 'password', required: true });
  const signIn = form('Sign in', [field('Client ID', id), field('Client secret', secret)], async () => {
    const body = { client_id: id.value.trim(), client_secret: secret.value };
    secret.value = '';
    await api('POST', '/v1/auth/session', body).catch((err) => {
      throw signInFailure(err);
    });
    await start();
  });
  root().replaceChildren(el('main', { class: 'signin' },
    el('section', { class: 'card narrow' },
      el('h1', { text: 'cindervale' }),
      el('p', { text: 'Sign in to manage secrets.' }),
      message ? notice(message, 'info') : null,
      sso ? [el('a', { class: 'button primary wide', href: '/v1/sso/start', text: 'Sign in with single sign-on' }),
        el('p', { class: 'divider', text: 'or use a client credential' })] : null,
      signIn)));
  if (!sso) id.focus();
}

// The server refuses a wrong credential with a bare "unauthenticated";
// the person at the form needs to know what to do about it.
function signInFailure(err) {
  if (err.status !== 401) return err;
  return new Error('Sign-in failed: check the client ID and the client secret. ' +
    'A credential that has expired or been revoked no longer works; ask an administrator for a new one.');
}

async function signOut() {
  try {
    await api('DELETE', '/v1/auth/session');
  } catch (err) {
    // The server clears the cookie either way.
  }
  state.me = null;
  showSignIn('You are signed out.');
}

// ---- the shell ----

function drawShell(focusTab) {
  generation++;
  const view = el('main', { id: 'view', class: 'view', role: 'tabpanel', tabIndex: 0, 'aria-labelledby': 'tab-' + state.tab });
  // The view's request goes out first; the header and tabs are built while
  // it is on its way.
  loadView(view, generation);
  root().replaceChildren(header(), tabBar(), view);
  if (focusTab) document.getElementById('tab-' + state.tab).focus();
}

function header() {
  return el('header', { class: 'bar' },
    el('span', { class: 'title', text: 'cindervale' }),
    state.projects.length ? selectors() : null,
    el('span', { class: 'who' }, el('span', { class: 'muted', text: 'Signed in as ' }), el('strong', { text: state.me.identity })),
    el('button', { type: 'button', class: 'quiet', text: 'Sign out', onclick: signOut }));
}

function selectors() {
  const project = select(state.projects.map((p) => [p.name, p.name]), state.project, { id: 'project' });
  project.addEventListener('change', () => {
    state.project = project.value;
    const chosen = state.projects.find((p) => p.name === state.project);
    state.env = chosen && chosen.environments && chosen.environments.length ? chosen.environments[0] : '';
    drawShell();
  });
  const current = state.projects.find((p) => p.name === state.project);
  const envs = (current && current.environments) || [];
  const env = select(envs.map((e) => [e, e]), state.env, { id: 'env' });
  env.addEventListener('change', () => {
    state.env = env.value;
    drawShell();
  });
  return el('span', { class: 'selectors' },
    el('label', { for: 'project', text: 'Project' }), project,
    el('label', { for: 'env', text: 'Environment' }), env);
}

function tabBar() {
  const choose = (index) => {
    state.tab = TABS[(index + TABS.length) % TABS.length][0];
    drawShell(true);
  };
  return el('nav', { class: 'tabs', 'aria-label': 'Sections' },
    el('div', { role: 'tablist', 'aria-label': 'Sections' }, TABS.map(([key, label], index) => {
      const selected = key === state.tab;
      return el('button', {
        type: 'button', role: 'tab', id: 'tab-' + key, text: label, 'data-label': label, tabIndex: selected ? 0 : -1,
        'aria-selected': selected ? 'true' : 'false', 'aria-controls': 'view',
        onclick: () => choose(index),
        onkeydown: (event) => {
          const moves = { ArrowRight: index + 1, ArrowLeft: index - 1, Home: 0, End: TABS.length - 1 };
          if (event.key in moves) {
            event.preventDefault();
            choose(moves[event.key]);
          }
        },
      });
    })));
}

const VIEWS = {
  secrets: secretsView,
  changes: changesView,
  automation: automationView,
  access: accessView,
  signin: signInSettingsView,
  audit: auditView,
};

async function loadView(view, mine) {
  view.replaceChildren(muted('Loading…'));
  try {
    const content = await VIEWS[state.tab]();
    if (mine === generation) view.replaceChildren(...[].concat(content));
  } catch (err) {
    if (mine === generation) view.replaceChildren(errorNotice(err));
  }
}

function noProject() {
  return card('No project yet',
    el('p', {}, 'You cannot see any project. An administrator can create one with: ',
      el('code', { text: 'cindervale project create NAME --envs dev,staging,prod' })));
}

// A card that loads on its own: its failure shows in its place.
function loadingCard(title, load) {
  const node = card(title, muted('Loading…'));
  const mine = generation;
  load().then((content) => {
    if (mine === generation) node.replaceChildren(el('h2', { text: title }), ...[].concat(content));
  }, (err) => {
    if (mine === generation) node.replaceChildren(el('h2', { text: title }), errorNotice(err));
  });
  return node;
}

// ---- Secrets ----

async function secretsView() {
  if (!state.project) return noProject();
  const listing = api('GET', envPath() + '/secrets' + pathQuery(state.path)).catch((err) => err);
  const folders = environmentFolders();
  const answer = await listing;
  // Someone who may not list this path may still have folders to go to.
  if (answer instanceof Error && (answer.status === 401 || !(await folders).length)) throw answer;
  const list = answer instanceof Error ? answer : answer || [];
  const path = input({ id: 'secret-path', value: state.path });
  const pathForm = el('form', { class: 'inline', autocomplete: 'off' },
    el('label', { for: 'secret-path', text: 'Path' }), path, el('button', { type: 'submit', text: 'Go' }));
  pathForm.addEventListener('submit', (event) => {
    event.preventDefault();
    state.path = path.value.trim() || '/';
    drawShell();
  });
  const editor = el('div', {});
  const add = el('button', { type: 'button', class: 'primary', text: 'Add secret', onclick: () => openEditor(editor, null) });
  return card(state.project + ' / ' + state.env,
    el('div', { class: 'toolbar' }, pathForm, add),
    folderSlot(folders),
    editor,
    list instanceof Error ? errorNotice(list) : list.length ? secretsTable(list, editor) : muted('No secrets at this path.'));
}

// The environment's folders that the signed-in identity may list; none when
// they cannot be had.
async function environmentFolders() {
  try {
    return (await api('GET', envPath() + '/paths')) || [];
  } catch (err) {
    return [];
  }
}

// The folders appear when they arrive (the table need not wait for them).
function folderSlot(folders) {
  const slot = el('div', {});
  folders.then((list) => slot.replaceChildren(...[].concat(folderList(list) || [])));
  return slot;
}

// The folders as buttons that open them, the current one marked.
function folderList(folders) {
  if (!folders.length) return null;
  return el('nav', { class: 'folders', 'aria-label': 'Folders' },
    el('span', { class: 'muted', text: 'Folders' }),
    el('ul', {}, folders.map((folder) => el('li', {},
      el('button', {
        type: 'button', class: 'small', 'aria-current': folder.path === state.path ? 'true' : undefined,
        onclick: () => {
          state.path = folder.path;
          drawShell();
        },
      }, folder.path + ' ', el('span', { class: 'muted', text: '(' + folder.count + ')' }))))));
}

// Rows drawn before the table first appears, about one laptop screen's
// worth (each row with its buttons takes a fraction of a millisecond to lay
// out); the rest follow in batches, one batch per frame.
const FIRST_ROWS = 12;
const ROWS_PER_FRAME = 500;

function secretsTable(list, editor) {
  const node = table('Secrets', ['Name', 'Version', 'Changed', 'By', ''], []);
  const body = node.querySelector('tbody');
  const mine = generation;
  const add = (from, to) => {
    for (const secret of list.slice(from, to)) body.append(...secretRows(secret, editor));
  };
  add(0, FIRST_ROWS);
  const more = (from) => {
    if (from >= list.length || mine !== generation) return;
    add(from, from + ROWS_PER_FRAME);
    requestAnimationFrame(() => more(from + ROWS_PER_FRAME));
  };
  requestAnimationFrame(() => more(FIRST_ROWS));
  return node;
}

// One secret's row and the row below it where its value or history shows.
function secretRows(secret, editor) {
  const detail = el('td', { colSpan: 5 });
  const detailRow = el('tr', { class: 'detail', hidden: true }, detail);
  const show = (content) => {
    detail.replaceChildren(...[].concat(content || []));
    detailRow.hidden = !content;
  };
  const reveal = secretReveal(secret, show);
  return [el('tr', {},
    el('td', { class: 'mono', 'data-label': 'Name', text: secret.name }),
    el('td', { 'data-label': 'Version', text: 'v' + secret.version }),
    el('td', { 'data-label': 'Changed', text: time(secret.created_at) }),
    el('td', { 'data-label': 'By', text: secret.created_by || '' }),
    el('td', { class: 'row-actions' },
      reveal.node,
      el('span', { class: 'action' }, el('button', { type: 'button', text: 'Edit', onclick: () => openEditor(editor, secret) })),
      action('History', async () => {
        const versions = (await api('GET', envPath() + '/secrets/' + enc(secret.name) + '/history' + pathQuery(secret.path))) || [];
        reveal.reset();
        show([versionTimeline(secret.name, versions), table('Versions of ' + secret.name, ['Version', 'State', 'Time', 'By'], versions.map((v) => [
          'v' + v.version, v.deleted ? 'deleted' : 'set', time(v.created_at), v.created_by || '']))]);
      }),
      action('Delete', () => writeOrPropose(
        () => api('DELETE', envPath() + '/secrets/' + enc(secret.name) + pathQuery(secret.path)),
        { path: secret.path, name: secret.name, delete: true }),
      { class: 'danger', confirmText: 'Delete ' + secret.name + '? Its history is kept and it can be restored.' }))),
  detailRow];
}

// The Show/Hide button of one secret: the value is fetched on "Show" and
// removed from the page on "Hide".
function secretReveal(secret, show) {
  let shown = false;
  const slot = el('span', { class: 'slot' });
  const button = el('button', { type: 'button', text: 'Show' });
  const reset = () => {
    shown = false;
    button.textContent = 'Show';
  };
  button.addEventListener('click', async () => {
    slot.replaceChildren();
    if (shown) {
      reset();
      show(null);
      return;
    }
    button.disabled = true;
    try {
      const full = await api('GET', envPath() + '/secrets/' + enc(secret.name) + pathQuery(secret.path));
      const value = full && typeof full.value === 'string' ? full.value : '';
      show(el('div', { class: 'reveal' }, el('pre', { class: 'value', text: value }), copyButton(value)));
      shown = true;
      button.textContent = 'Hide';
    } catch (err) {
      slot.replaceChildren(errorNotice(err));
    } finally {
      button.disabled = false;
    }
  });
  return { node: el('span', { class: 'action' }, button, slot), reset };
}

function openEditor(slot, secret) {
  const editing = !!secret;
  const name = input({ id: 'secret-name', value: editing ? secret.name : '', readOnly: editing, required: true });
  const value = el('textarea', { id: 'secret-value', rows: 4, spellcheck: false, autocomplete: 'off' });
  const path = editing ? secret.path : state.path;
  const cancel = el('button', { type: 'button', text: 'Cancel', onclick: () => slot.replaceChildren() });
  const editor = form(editing ? 'Save new version' : 'Add secret', [field('Name', name), field('Value', value)], async () => {
    const n = name.value.trim();
    await writeOrPropose(
      () => api('PUT', envPath() + '/secrets/' + enc(n) + pathQuery(path), { value: value.value }),
      { path, name: n, value: value.value });
  }, cancel);
  slot.replaceChildren(el('div', { class: 'editor' }, el('h3', { text: editing ? 'Edit ' + secret.name : 'Add a secret' }), editor));
  (editing ? value : name).focus();
}

// Writes or deletes straight away; where the location needs approval, offers
// to open a change request with that one item instead.
async function writeOrPropose(direct, item) {
  try {
    await direct();
  } catch (err) {
    if (err.code !== 'needs_approval') throw err;
    if (!window.confirm('This location requires approval. Open a change request for someone else to approve?')) return;
    await api('POST', envPath() + '/changes', { items: [item] });
    state.tab = 'changes';
  }
  drawShell();
}

// ---- Change requests ----

async function changesView() {
  if (!state.project) return noProject();
  const [changes, policies] = await Promise.all([
    api('GET', envPath() + '/changes'),
    api('GET', '/v1/projects/' + enc(state.project) + '/policies').catch((err) => err),
  ]);
  const cards = [policyCard(policies)];
  const list = changes || [];
  if (!list.length) cards.push(card(null, muted('No change requests for this environment.')));
  for (const change of list) cards.push(changeCard(change));
  return cards;
}

function policyCard(policies) {
  const title = 'Approval policy for ' + state.project + ' / ' + state.env;
  if (policies instanceof Error) {
    return card(title, policies.status === 403 ? muted('You cannot view policies.') : errorNotice(policies));
  }
  const here = (policies || []).filter((p) => p.env === state.env);
  if (!here.length) return card(title, muted('No policy: changes here apply directly.'));
  return card(title, el('ul', { class: 'plain' }, here.map((p) =>
    el('li', {}, el('code', { text: p.path_pattern }), ' ', p.required_approvals + ' approval(s) required'))));
}

function changeCard(change) {
  const approvals = change.approvals || [];
  const mine = state.me && change.author === state.me.identity;
  const statusKind = change.status === 'applied' ? 'good' : change.status === 'rejected' ? 'bad' : '';
  const open = change.status === 'open';
  return el('section', { class: 'card change', 'data-change': change.id },
    el('div', { class: 'heading' },
      el('strong', { text: change.author }), el('span', { class: 'muted', text: ' · ' + time(change.created_at) + ' ' }),
      tag(change.status, statusKind)),
    el('p', { text: approvals.length + ' of ' + change.required_approvals + ' approvals' }),
    el('ul', { class: 'plain' }, (change.items || []).map((item) =>
      el('li', {}, item.delete ? 'Delete ' : 'Set ', el('code', { text: fullName(item.path, item.name) })))),
    approvals.length ? el('p', { class: 'muted', text: 'Approved by ' + approvals.join(', ') }) : null,
    open ? el('div', { class: 'buttons' },
      mine ? null : action('Approve', async () => {
        await api('POST', '/v1/changes/' + enc(change.id) + '/approve');
        drawShell();
      }, { class: 'primary' }),
      action('Reject', async () => {
        await api('POST', '/v1/changes/' + enc(change.id) + '/reject');
        drawShell();
      }, { class: 'danger', confirmText: 'Reject this change request?' }),
      mine ? el('span', { class: 'muted', text: 'You opened this, so someone else must approve it.' }) : null) : null);
}

// ---- Automation ----

async function automationView() {
  if (!state.project) return noProject();
  return [
    loadingCard('Rotation', rotationCard),
    loadingCard('Dynamic database credentials', dynamicCard),
    loadingCard('Syncs', syncCard),
  ];
}

function projectPath(what) {
  return '/v1/projects/' + enc(state.project) + '/' + what;
}

function here(list) {
  return (list || []).filter((item) => item.env === state.env);
}

async function rotationCard() {
  const rotations = here(await api('GET', projectPath('rotations')));
  const rows = rotations.map((r) => {
    const role = r.config && r.config.role ? ' (' + r.config.role + ')' : '';
    const last = r.last_error ? tag(r.last_error, 'bad') : r.last_at ? time(r.last_at) : 'never';
    return [el('code', { text: fullName(r.path, r.name) }), r.kind + role, 'every ' + r.every, time(r.next_at), last,
      el('span', { class: 'buttons' },
        action('Rotate now', async () => {
          await api('POST', '/v1/rotations/' + enc(r.id) + '/run');
          drawShell();
        }, { confirmText: 'Rotate ' + r.name + ' now? Anything still using the old value will need the new one.' }),
        action('Remove', async () => {
          await api('DELETE', '/v1/rotations/' + enc(r.id));
          drawShell();
        }, { class: 'danger', confirmText: 'Stop rotating ' + r.name + '? Its current value stays.' }))];
  });
  return [
    rows.length ? table('Rotations', ['Secret', 'Kind', 'Interval', 'Next run', 'Last run', ''], rows) : muted('No rotations in this environment.'),
    rotationForm(),
  ];
}

function rotationForm() {
  const name = input({ required: true });
  const kind = select([['random', 'random'], ['postgres', 'postgres'], ['mysql', 'mysql']], 'random');
  const every = input({ value: '720h' });
  const role = input({});
  const admin = input({});
  const host = input({ placeholder: '%' });
  const template = input({ placeholder: 'postgres://app:{{password}}@db/app' });
  const roleField = field('Role', role), adminField = field('Admin connection secret', admin), hostField = field('MySQL account host', host);
  const toggle = () => {
    roleField.hidden = adminField.hidden = kind.value === 'random';
    hostField.hidden = kind.value !== 'mysql';
  };
  kind.addEventListener('change', toggle);
  toggle();
  return el('div', { class: 'subform' }, el('h3', { text: 'Rotate a secret at ' + state.path }),
    form('Schedule rotation', [field('Secret name', name), field('Kind', kind), field('Every', every), roleField, adminField, hostField,
      field('Stored value template (optional)', template)], async () => {
      const config = {};
      if (template.value.trim()) config.template = template.value.trim();
      if (kind.value !== 'random') {
        if (role.value.trim()) config.role = role.value.trim();
        if (admin.value.trim()) config.admin_secret = admin.value.trim();
      }
      if (kind.value === 'mysql' && host.value.trim()) config.host = host.value.trim();
      await api('PUT', envPath() + '/secrets/' + enc(name.value.trim()) + '/rotation' + pathQuery(state.path),
        { kind: kind.value, every: every.value.trim(), config });
      drawShell();
    }));
}

async function dynamicCard() {
  const [dynamics, leases] = await Promise.all([
    api('GET', projectPath('dynamic')),
    api('GET', envPath() + '/leases').catch(() => []),
  ]);
  const issued = el('div', { class: 'slot' });
  const rows = here(dynamics).map((d) => {
    const c = d.config || {};
    return [el('code', { text: d.name }), (c.grants || []).join('; '), (c.default_ttl || '1h') + ' (max ' + (c.max_ttl || '24h') + ')',
      el('span', { class: 'buttons' },
        action('Get credentials', async () => {
          const lease = await api('POST', envPath() + '/dynamic/' + enc(d.name) + '/leases', { ttl: '' });
          issued.replaceChildren(leaseNotice(lease));
        }, { class: 'primary', confirmText: 'Create a database user for yourself from ' + d.name + '?' }),
        action('Remove', async () => {
          await api('DELETE', envPath() + '/dynamic/' + enc(d.name));
          drawShell();
        }, { class: 'danger', confirmText: 'Remove ' + d.name + '? Users already issued stay until their leases end.' }))];
  });
  const leaseRows = (leases || []).map((l) => [el('code', { text: l.username }), l.name, l.identity, time(l.expires_at),
    l.last_error ? tag(l.last_error, 'bad') : '',
    l.revoked_at ? '' : action('Revoke', async () => {
      await api('DELETE', '/v1/leases/' + enc(l.id));
      drawShell();
    }, { class: 'danger', confirmText: 'Drop database user ' + l.username + ' now?' })]);
  return [
    rows.length ? table('Dynamic credentials', ['Name', 'Grants', 'Lifetime', ''], rows) : muted('No dynamic credentials in this environment.'),
    issued,
    el('h3', { text: 'Users currently issued' }),
    leaseRows.length ? table('Leases', ['User', 'Source', 'Issued to', 'Expires', 'Problem', ''], leaseRows) : muted('No users issued.'),
    dynamicForm(),
  ];
}

function leaseNotice(lease) {
  return el('div', { class: 'notice good', role: 'status' },
    el('p', {}, 'Database user ', el('code', { text: lease.username }), ' until ' + time(lease.expires_at) + '. Password: '),
    el('div', { class: 'reveal' }, el('pre', { class: 'value', text: lease.password || '' }), copyButton(lease.password || '')),
    el('p', { text: 'This password is not stored and will not be shown again.' }));
}

function dynamicForm() {
  const name = input({ required: true });
  const admin = input({});
  const ttl = input({ placeholder: '1h' });
  const max = input({ placeholder: '24h' });
  const grants = el('textarea', { rows: 3, spellcheck: false, placeholder: 'GRANT SELECT ON ALL TABLES IN SCHEMA public TO {{name}}' });
  return el('div', { class: 'subform' }, el('h3', { text: 'Define dynamic credentials' }),
    form('Save dynamic credentials', [field('Name', name), field('Admin connection secret', admin), field('Default lifetime', ttl),
      field('Longest lifetime', max), field('Grants, one statement per line', grants)], async () => {
      const body = { admin_secret: admin.value.trim(), grants: grants.value.split('\n').map((s) => s.trim()).filter(Boolean) };
      if (ttl.value.trim()) body.default_ttl = ttl.value.trim();
      if (max.value.trim()) body.max_ttl = max.value.trim();
      await api('PUT', envPath() + '/dynamic/' + enc(name.value.trim()), body);
      drawShell();
    }));
}

function destination(s) {
  const c = s.config || {};
  if (s.kind === 'github') return 'GitHub ' + (c.repo || '') + (c.environment ? ' (' + c.environment + ')' : '');
  return 'Fly ' + (c.app || '');
}

async function syncCard() {
  const syncs = here(await api('GET', projectPath('syncs')));
  const result = el('div', { class: 'slot' });
  const rows = syncs.map((s) => {
    const dest = destination(s);
    return [el('code', { text: s.path }), dest, s.last_at ? time(s.last_at) : 'never', s.last_error ? tag(s.last_error, 'bad') : '',
      el('span', { class: 'buttons' },
        action('Run now', async () => {
          const r = await api('POST', '/v1/syncs/' + enc(s.id) + '/run');
          let text = 'Pushed to ' + dest + ': set ' + ((r && r.set) || []).length + ', deleted ' + ((r && r.deleted) || []).length;
          if (r && r.skipped && r.skipped.length) text += ', skipped ' + r.skipped.join(', ') + ' (names the destination cannot hold)';
          result.replaceChildren(notice(text + '.', 'good'));
        }, { class: 'primary', confirmText: 'Push the secrets at ' + s.path + ' to ' + dest + ' now?' }),
        action('Remove', async () => {
          await api('DELETE', '/v1/syncs/' + enc(s.id));
          drawShell();
        }, { class: 'danger', confirmText: 'Stop syncing to ' + dest + '? Secrets already there are left in place.' }))];
  });
  return [
    rows.length ? table('Syncs', ['Path', 'Destination', 'Last run', 'Problem', ''], rows) : muted('No syncs in this environment.'),
    result,
    syncForm(),
  ];
}

function syncForm() {
  const kind = select([['github', 'GitHub Actions'], ['fly', 'Fly']], 'github');
  const token = input({ required: true });
  const exclude = input({ placeholder: 'NAME_A, NAME_B' });
  const repo = input({ placeholder: 'owner/name' });
  const environment = input({});
  const app = input({});
  const repoField = field('Repository', repo), envField = field('Deployment environment (optional)', environment), appField = field('Fly app', app);
  const toggle = () => {
    repoField.hidden = envField.hidden = kind.value !== 'github';
    appField.hidden = kind.value !== 'fly';
  };
  kind.addEventListener('change', toggle);
  toggle();
  return el('div', { class: 'subform' }, el('h3', { text: 'Sync the secrets at ' + state.path }),
    form('Add sync', [field('Destination', kind), field('Secret holding the platform token', token),
      field('Names not to push (comma-separated)', exclude), repoField, envField, appField], async () => {
      const config = { token_secret: token.value.trim() };
      if (kind.value === 'github') {
        config.repo = repo.value.trim();
        if (environment.value.trim()) config.environment = environment.value.trim();
      } else config.app = app.value.trim();
      const names = splitList(exclude.value);
      if (names.length) config.exclude = names;
      await api('POST', envPath() + '/syncs' + pathQuery(state.path), { kind: kind.value, config });
      drawShell();
    }));
}

function splitList(text) {
  return text.split(',').map((s) => s.trim()).filter(Boolean);
}

// ---- Access ----

async function accessView() {
  const [identities, bindings, roles] = await Promise.all([api('GET', '/v1/identities'), api('GET', '/v1/bindings'), api('GET', '/v1/roles')]);
  return [identitiesCard(identities || []), grantsCard(bindings || [], identities || [], roles || [])];
}

function identitiesCard(identities) {
  const node = table('Identities', ['Name', 'Kind', 'E-mail', 'Status', ''], []);
  node.querySelector('tbody').append(...identities.flatMap(identityRows));
  return card('Identities', node);
}

// One identity's row and the row below it where its credentials show.
function identityRows(i) {
  const detail = el('td', { colSpan: 5 });
  const detailRow = el('tr', { class: 'detail', hidden: true }, detail);
  const credentials = el('button', { type: 'button', text: 'Credentials', 'aria-expanded': 'false' });
  const show = async () => {
    try {
      detail.replaceChildren(await credentialsTable(i.name, show));
    } catch (err) {
      detail.replaceChildren(errorNotice(err));
    }
  };
  credentials.addEventListener('click', async () => {
    const open = detailRow.hidden;
    detailRow.hidden = !open;
    credentials.setAttribute('aria-expanded', String(open));
    credentials.textContent = open ? 'Hide credentials' : 'Credentials';
    if (open) {
      detail.replaceChildren(muted('Loading…'));
      await show();
    } else detail.replaceChildren();
  });
  return [el('tr', {},
    el('td', {}, el('code', { text: i.name })),
    el('td', { text: i.kind }),
    el('td', { text: i.email || '' }),
    el('td', {}, i.disabled ? tag('disabled', 'bad') : tag('active', 'good')),
    el('td', { class: 'row-actions' },
      el('span', { class: 'action' }, credentials),
      i.disabled
        ? action('Enable', async () => {
          await api('POST', '/v1/identities/' + enc(i.name) + '/enable');
          drawShell();
        })
        : action('Disable', async () => {
          await api('POST', '/v1/identities/' + enc(i.name) + '/disable');
          drawShell();
        }, { class: 'danger', confirmText: 'Disable ' + i.name + '? Its sessions stop working at once.' }))),
  detailRow];
}

// An identity's credentials: when each was made, expires and last logged
// in (blank when none is recorded), and a way to revoke those still live.
// No secret is ever shown again after its credential was made.
async function credentialsTable(name, reload) {
  const list = (await api('GET', '/v1/identities/' + enc(name) + '/credentials')) || [];
  if (!list.length) return muted(name + ' has no credentials.');
  const now = Date.now();
  return table('Credentials of ' + name, ['Credential', 'Created', 'Expires', 'Last used', 'Status', ''], list.map((c) => {
    const expired = c.expires_at && new Date(c.expires_at).getTime() <= now;
    const status = c.revoked ? tag('revoked', 'bad') : expired ? tag('expired', 'bad') : tag('active', 'good');
    return [el('code', { text: c.client_id }), time(c.created_at), c.expires_at ? time(c.expires_at) : 'never',
      c.last_used_at ? time(c.last_used_at) : '', status,
      c.revoked || expired ? '' : action('Revoke', async () => {
        await api('DELETE', '/v1/credentials/' + enc(c.client_id));
        await reload();
      }, { class: 'danger', confirmText: 'Revoke ' + c.client_id + ' of ' + name + '? Its sessions end at once.' })];
  }));
}

function grantsCard(bindings, identities, roles) {
  const rows = bindings.map((b) => [el('code', { text: b.identity }), b.role, b.expires_at ? 'until ' + time(b.expires_at) : 'permanent',
    action('Remove', async () => {
      await api('DELETE', '/v1/bindings/' + enc(b.id));
      drawShell();
    }, { class: 'danger', confirmText: 'Remove ' + b.role + ' from ' + b.identity + '?' })]);
  const who = unchosen('Choose an identity', identities.map((i) => [i.name, i.name]));
  const role = unchosen('Choose a role', roles.map((r) => [r.name, r.name]));
  const ttl = input({ placeholder: '8h' });
  return card('Role grants',
    rows.length ? table('Role grants', ['Identity', 'Role', 'Lasts', ''], rows) : muted('No role grants.'),
    el('div', { class: 'subform' }, el('h3', { text: 'Grant a role' }),
      form('Grant', [field('Identity', who), field('Role', role), field('For (blank = permanent)', ttl)], async () => {
        if (!who.value || !role.value) throw new Error('Choose an identity and a role.');
        await api('POST', '/v1/bindings', { identity: who.value, role: role.value, ttl: ttl.value.trim() });
        drawShell();
      })));
}

// A selector that starts with nothing chosen: a grant of the first role to
// the first identity (admin to admin) is no default.
function unchosen(prompt, options) {
  return select([['', prompt]].concat(options), '');
}

// ---- Sign-in settings ----

async function signInSettingsView() {
  return [
    loadingCard('Sign-in for CI jobs', trustsCard),
    loadingCard('Single sign-on for people', ssoCard),
    scimCard(),
  ];
}

async function trustsCard() {
  const [trusts, identities] = await Promise.all([api('GET', '/v1/trusts'), api('GET', '/v1/identities')]);
  const rows = (trusts || []).map((t) => [el('code', { text: t.identity }), t.issuer, t.audience,
    el('div', {}, Object.entries(t.claims || {}).map(([k, v]) => el('div', { class: 'mono', text: k + '=' + v }))), t.token_ttl,
    action('Remove', async () => {
      await api('DELETE', '/v1/trusts/' + enc(t.id));
      drawShell();
    }, { class: 'danger', confirmText: 'Remove this trust? Sessions it granted to ' + t.identity + ' end at once.' })]);
  const machines = (identities || []).filter((i) => i.kind === 'machine');
  const who = select(machines.map((i) => [i.name, i.name]));
  const issuer = input({ value: GITHUB_ISSUER });
  const audience = input({});
  const ttl = input({ placeholder: '15m' });
  const claims = el('textarea', { rows: 3, spellcheck: false, placeholder: 'repository=owner/name\nref=refs/heads/main' });
  const add = form('Add trust', [field('Machine identity', who), field('Issuer', issuer), field('Audience', audience),
    field('Session lifetime', ttl), field('Required claims, one name=pattern per line', claims)], async () => {
    const parsed = parseClaims(claims.value);
    await api('POST', '/v1/identities/' + enc(who.value) + '/trusts',
      { issuer: issuer.value.trim(), audience: audience.value.trim(), claims: parsed, token_ttl: ttl.value.trim() });
    drawShell();
  });
  add.submitButton.disabled = !machines.length;
  return [
    rows.length ? table('Trusts', ['Identity', 'Issuer', 'Audience', 'Claims', 'Session lifetime', ''], rows) : muted('No CI trusts.'),
    el('div', { class: 'subform' }, el('h3', { text: 'Trust a CI job' }), machines.length ? null : muted('Create a machine identity first.'), add),
  ];
}

// "name=pattern" per line, both trimmed; blank lines skipped.
function parseClaims(text) {
  const claims = {};
  for (const raw of text.split('\n')) {
    const line = raw.trim();
    if (!line) continue;
    const eq = line.indexOf('=');
    const name = eq < 1 ? '' : line.slice(0, eq).trim();
    if (!name) throw new Error('Each claim line must look like name=pattern.');
    claims[name] = line.slice(eq + 1).trim();
  }
  return claims;
}

async function ssoCard() {
  const [config, roles] = await Promise.all([
    api('GET', '/v1/sso').catch((err) => {
      if (err.status === 404) return null;
      throw err;
    }),
    api('GET', '/v1/roles').catch(() => []),
  ]);
  const on = !!config;
  const c = config || {};
  const issuer = input({ value: c.issuer || '', placeholder: 'https://login.example.com' });
  const clientID = input({ value: c.client_id || '' });
  const secret = input({ type: 'password', placeholder: on ? 'leave blank to keep the stored one' : '' });
  const publicURL = input({ value: c.public_url || window.location.origin });
  const domains = input({ value: (c.allowed_domains || []).join(', '), placeholder: 'example.com' });
  const ttl = input({ value: c.session_ttl || '', placeholder: '8h' });
  const auto = el('input', { type: 'checkbox', id: 'sso-auto', checked: !!c.auto_provision });
  const role = select([['', '(none)']].concat((roles || []).map((r) => [r.name, r.name])), c.default_role || '');
  const redirect = el('code', {});
  const showRedirect = () => {
    redirect.textContent = publicURL.value.trim().replace(/\/+$/, '') + '/v1/sso/callback';
  };
  publicURL.addEventListener('input', showRedirect);
  showRedirect();
  const off = on ? action('Turn off', async () => {
    await api('DELETE', '/v1/sso');
    drawShell();
  }, { class: 'danger', confirmText: 'Turn off single sign-on? People signed in stay signed in until their sessions end.' }) : null;
  const save = form(on ? 'Save' : 'Turn on single sign-on', [
    field('Issuer', issuer), field('Client ID', clientID), field('Client secret', secret),
    field('This server\'s public address', publicURL), field('Allowed e-mail domains (comma-separated)', domains),
    field('Session lifetime', ttl),
    el('div', { class: 'field check' }, auto, el('label', { for: 'sso-auto', text: 'Create an identity for a new person on first sign-in' })),
    field('Role for new people', role),
    el('p', {}, 'Register this redirect address with your provider: ', redirect),
  ], async () => {
    if (!on && !secret.value) throw new Error('A client secret is needed to turn single sign-on on.');
    const body = {
      issuer: issuer.value.trim(), client_id: clientID.value.trim(), public_url: publicURL.value.trim().replace(/\/+$/, ''),
      allowed_domains: splitList(domains.value), auto_provision: auto.checked,
    };
    if (secret.value) body.client_secret = secret.value;
    if (role.value) body.default_role = role.value;
    if (ttl.value.trim()) body.session_ttl = ttl.value.trim();
    secret.value = '';
    await api('PUT', '/v1/sso', body);
    drawShell();
  }, off);
  return [el('p', {}, 'Single sign-on is ', on ? tag('on', 'good') : tag('off', 'bad')), save];
}

function scimCard() {
  const shown = el('div', { class: 'slot' });
  const base = window.location.origin + '/scim/v2';
  return card('Provisioning from your directory (SCIM)',
    el('p', { text: 'Your identity provider can create, update and remove people and groups here. A group named after a role, or "cindervale-" followed by the role, gives its members that role.' }),
    el('p', {}, 'SCIM base address: ', el('code', { text: base })),
    el('div', { class: 'buttons' },
      action('Create a provisioning token', async () => {
        const r = await api('POST', '/v1/scim/token');
        const token = (r && r.token) || '';
        shown.replaceChildren(el('div', { class: 'notice good', role: 'status' },
          el('div', { class: 'reveal' }, el('pre', { class: 'value', text: token }), copyButton(token)),
          el('p', { text: 'Shown once. Paste it into your identity provider now.' })));
      }, { class: 'primary', confirmText: 'Create a provisioning token? Any earlier token stops working.' }),
      action('Turn off provisioning', async () => {
        await api('DELETE', '/v1/scim/token');
        shown.replaceChildren(notice('Provisioning is off. People and groups already created are unchanged.', 'info'));
      }, { class: 'danger', confirmText: 'Turn off provisioning? Your identity provider will no longer be able to make changes here.' })),
    shown);
}

// ---- pictures: audit activity over time, a secret's versions ----
//
// Drawn as SVG through el(): geometry in attributes, colours and type in
// style.css, every text a text node. Each picture has a name for assistive
// technology, and the same facts are in a table beside it.

// The outcomes of audit entries, by their key in the activity answer, and
// the word the page uses for each.
const OUTCOMES = [['ok', 'ok'], ['denied', 'denied'], ['error', 'failed']];

const hourLabel = new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit' });
const dayLabel = new Intl.DateTimeFormat(undefined, { month: 'short', day: 'numeric', timeZone: 'UTC' });
const dateLabel = new Intl.DateTimeFormat(undefined, { dateStyle: 'medium' });
const number = new Intl.NumberFormat();

// Pictures are drawn in view-box units close to the pixels they will take,
// so that their texts keep the sizes of the page's: narrower on a phone.
// They scale with their card from there.
function narrowScreen() {
  return window.matchMedia('(max-width: 40rem)').matches;
}

// A chart: the lane names on the left, then one column per bucket, the
// time labels below.
function chartGeometry() {
  return narrowScreen() ? { names: 62, plot: 258, right: 22, lane: 36, gap: 14, axis: 22 }
    : { names: 76, plot: 600, right: 26, lane: 44, gap: 16, axis: 22 };
}

async function activityCard() {
  const answer = (await api('GET', '/v1/audit/activity')) || {};
  return [
    activitySeries({ title: 'Last 24 hours', unit: 'hour', column: 'Hour starting', every: 6,
      buckets: answer.hours || [], label: (b) => hourLabel.format(new Date(b.start)) }),
    activitySeries({ title: 'Last 30 days', unit: 'day', column: 'Day (UTC)', every: 7,
      buckets: answer.days || [], label: (b) => dayLabel.format(new Date(b.start)) }),
  ];
}

function count(bucket, key) {
  return Number(bucket[key]) || 0;
}

// One series: its chart, what it shows in a sentence, and its counts as a
// table (folded away; opened, it is what a screen reader reads out).
function activitySeries(series) {
  const summary = el('p', { class: 'muted', id: 'activity-' + series.unit, text: activitySummary(series) });
  return el('section', { class: 'series' },
    el('h3', { text: series.title }),
    activityChart(series, summary.id),
    summary,
    el('details', { class: 'counts' },
      el('summary', { text: 'Counts by ' + series.unit }),
      table(series.title + ' by ' + series.unit, [series.column, 'ok', 'denied', 'failed'],
        series.buckets.map((b) => [series.label(b), ...OUTCOMES.map(([key]) => number.format(count(b, key)))]))));
}

function activitySummary({ buckets, unit, label }) {
  const totals = OUTCOMES.map(([key, word]) => number.format(buckets.reduce((sum, b) => sum + count(b, key), 0)) + ' ' + word);
  let text = 'In all: ' + totals.join(', ') + '.';
  const peak = buckets.reduce((best, b) => (count(b, 'denied') > count(best || {}, 'denied') ? b : best), null);
  if (peak) text += ' Most denied in one ' + unit + ': ' + number.format(count(peak, 'denied')) + ', ' + (unit === 'hour' ? 'at ' : 'on ') + label(peak) + '.';
  return text;
}

// Three lanes of bars, one per outcome. The ok lane has a scale of its own;
// denied and failed share one, so that a burst of either stands out however
// busy the vault is otherwise.
function activityChart(series, describedBy) {
  const { buckets } = series;
  const size = chartGeometry();
  const step = size.plot / Math.max(1, buckets.length);
  const top = (lane) => lane * (size.lane + size.gap);
  const bottom = top(OUTCOMES.length - 1) + size.lane;
  const highest = (key) => buckets.reduce((m, b) => Math.max(m, count(b, key)), 0);
  const scales = { ok: highest('ok'), denied: Math.max(highest('denied'), highest('error')) };
  scales.error = scales.denied;
  const lanes = OUTCOMES.map(([key, word], lane) => {
    const scale = scales[key];
    const base = top(lane) + size.lane;
    return el('svg:g', { class: 'lane ' + key },
      el('svg:text', { class: 'lane-name', x: 0, y: top(lane) + 15, text: word }),
      el('svg:text', { class: 'lane-scale', x: 0, y: top(lane) + 31, text: 'up to ' + number.format(scale) }),
      el('svg:line', { class: 'base', x1: size.names, x2: size.names + size.plot, y1: base, y2: base }),
      buckets.map((b, i) => {
        const n = count(b, key);
        const height = n ? Math.max(2, (n / scale) * size.lane) : 0;
        return el('svg:rect', { class: 'bar', 'data-count': n, x: (size.names + i * step + step * 0.15).toFixed(2),
          width: (step * 0.7).toFixed(2), y: (base - height).toFixed(2), height: height.toFixed(2) });
      }));
  });
  // A column the height of the chart per bucket, for the pointer: it names
  // the bucket and its three counts.
  const columns = buckets.map((b, i) => el('svg:rect', { class: 'column', x: (size.names + i * step).toFixed(2), y: 0,
    width: step.toFixed(2), height: bottom },
  el('svg:title', { text: series.label(b) + ': ' + OUTCOMES.map(([key, word]) => number.format(count(b, key)) + ' ' + word).join(', ') })));
  const ticks = buckets.map((b, i) => ((buckets.length - 1 - i) % series.every === 0
    ? el('svg:text', { class: 'tick', x: (size.names + (i + 0.5) * step).toFixed(2), y: bottom + size.axis - 4, 'text-anchor': 'middle', text: series.label(b) })
    : null));
  return el('svg:svg', {
    class: 'chart', role: 'img', 'aria-label': 'Audit entries by outcome, ' + series.title.toLowerCase() + ', by ' + series.unit,
    'aria-describedby': describedBy, viewBox: `0 0 ${size.names + size.plot + size.right} ${bottom + size.axis}`,
  }, lanes, ticks, columns);
}

// Versions on a line from the first to now, each where its time puts it
// (nudged apart when close), a deletion as a hollow diamond followed by a
// dashed stretch while the secret was gone.
function timelineGeometry() {
  return { left: 14, plot: narrowScreen() ? 300 : 600, right: 14, line: 34, height: 62, gap: 28, label: 26 };
}

function versionTimeline(name, versions) {
  const size = timelineGeometry();
  const ordered = versions.slice().sort((a, b) => a.version - b.version);
  if (!ordered.length) return null;
  const times = ordered.map((v) => new Date(v.created_at).getTime());
  const start = times[0];
  const end = Math.max(times[times.length - 1], Date.now());
  const gap = Math.min(size.gap, size.plot / ordered.length);
  const xs = spreadOut(times.map((t) => ((t - start) / Math.max(1, end - start)) * size.plot), gap, size.plot)
    .map((x) => x + size.left);
  const y = size.line;
  const stretches = ordered.map((v, i) => el('svg:line', { class: 'stretch ' + (v.deleted ? 'gone' : 'live'),
    x1: xs[i].toFixed(2), x2: (i + 1 < xs.length ? xs[i + 1] : size.left + size.plot).toFixed(2), y1: y, y2: y }));
  const labelled = new Set();
  for (let i = ordered.length - 1, last = Infinity; i >= 0; i--) {
    if (last - xs[i] >= size.label) {
      labelled.add(i);
      last = xs[i];
    }
  }
  const marks = ordered.map((v, i) => {
    const x = xs[i];
    const state = v.deleted ? 'deleted' : 'set';
    const shape = v.deleted
      ? el('svg:path', { d: `M ${(x - 7).toFixed(2)} ${y} L ${x.toFixed(2)} ${y - 7} L ${(x + 7).toFixed(2)} ${y} L ${x.toFixed(2)} ${y + 7} Z` })
      : el('svg:circle', { cx: x.toFixed(2), cy: y, r: 6 });
    return el('svg:g', { class: 'mark ' + state, 'data-version': v.version, 'data-state': state },
      el('svg:title', { text: 'v' + v.version + ' ' + state + ', ' + time(v.created_at) + (v.created_by ? ', by ' + v.created_by : '') }),
      shape,
      labelled.has(i) ? el('svg:text', { class: 'version-label', x: x.toFixed(2), y: y - 13, 'text-anchor': 'middle', text: 'v' + v.version }) : null);
  });
  const deleted = ordered.filter((v) => v.deleted).map((v) => 'v' + v.version);
  const description = 'Timeline of ' + name + ': ' + ordered.length + (ordered.length === 1 ? ' version' : ' versions') +
    ', from ' + dateLabel.format(new Date(start)) + ' to now' + (deleted.length ? '; deleted at ' + deleted.join(', ') : '') + '.';
  return el('svg:svg', { class: 'timeline', role: 'img', 'aria-label': description,
    viewBox: `0 0 ${size.left + size.plot + size.right} ${size.height}` },
  stretches, marks,
  el('svg:text', { class: 'tick', x: size.left, y: size.height - 4, text: dateLabel.format(new Date(start)) }),
  el('svg:text', { class: 'tick', x: size.left + size.plot, y: size.height - 4, 'text-anchor': 'end', text: 'now' }));
}

// Positions in [0, width], in order, moved apart to at least `gap` (which
// fits: gap * (count - 1) <= width) and as little as that takes.
function spreadOut(xs, gap, width) {
  const out = xs.slice();
  for (let i = 1; i < out.length; i++) out[i] = Math.max(out[i], out[i - 1] + gap);
  for (let i = out.length - 1; i >= 0; i--) out[i] = Math.min(out[i], i + 1 < out.length ? out[i + 1] - gap : width);
  return out;
}

// ---- Audit log ----

async function auditView() {
  const activity = loadingCard('Activity', activityCard);
  const entries = ((await api('GET', '/v1/audit?after=-1&limit=200')) || []).slice().reverse();
  const result = el('div', { class: 'slot' });
  const verify = action('Verify the whole log', async () => {
    const r = await api('POST', '/v1/audit/verify');
    result.replaceChildren(r && r.ok
      ? notice('Verified: ' + r.entries + ' entries, hash chain intact, signed checkpoints: ' + r.checkpoints + '.', 'good')
      : notice('THE AUDIT LOG FAILED VERIFICATION: ' + ((r && r.problem) || 'unknown problem'), 'bad'));
  }, { class: 'primary' });
  return [activity, card('Audit log', el('div', { class: 'toolbar' }, verify), result,
    table('Audit entries', ['#', 'Time', 'Who', 'Action', 'On', 'Result', 'Detail'], entries.map((e) => [
      String(e.seq), time(Math.floor(Number(e.time_unix_nano) / 1e6)), e.actor, e.action, el('span', { class: 'mono', text: e.resource }),
      tag(e.outcome, e.outcome === 'ok' ? 'good' : 'bad'), e.detail || '']))),
  ];
}

start();
