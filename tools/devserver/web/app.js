// The development server's web view: a snapshot from /api/state, then live
// events from /api/stream. Everything shown is set as text, never as markup.
'use strict';

const MESSAGE_KINDS = new Set(['channel', 'instant', 'invite', 'push', 'chat', 'app', 'p2p']);
const MEMBERSHIP_KINDS = new Set(['login', 'closed', 'logout', 'join', 'leave', 'report']);
const FLOW_MAX = 500;
const state = { lastSeq: 0, events: [], reports: null, server: null, accounts: new Set(),
  kinds: new Set(), chosenNames: null };

// Readable labels for the report event names a client sends, the one table
// the page uses; a name not here is shown by its kind (its prefix).
const REPORT_LABELS = {
  u_login: 'app calls login', u_logout: 'app calls logout', u_bg: 'app goes to background',
  u_sn: 'app reports network', u_ping: 'app pings', u_dbg: 'app sets debug',
  u_c_join: 'app joins a channel', u_c_leave: 'app leaves a channel',
  u_c_query: 'app asks a channel count', u_invite: 'app invites', u_invite_phone: 'app invites a phone',
  u_invite_accept: 'app accepts an invitation', u_invite_refuse: 'app refuses an invitation',
  u_invite_end: 'app ends a call',
  m_send_login: 'login sent', m_send_logout: 'logout sent', m_login_timeout: 'login timed out',
  m_recv_loginack: 'login acknowledged', m_recv_loginres: 'login answered', m_recv_kick: 'kicked',
  m_send_cjoin: 'join sent', m_recv_cjoin_res: 'join answered', m_send_cleave: 'leave sent',
  m_recv_cujoin: 'someone joined (notice)', m_recv_culeave: 'someone left (notice)',
  m_recv_culist: 'member list received', m_send_cq: 'count query sent', m_recv_cqres: 'count received',
  ce_connected: 'link connected', ce_connfailed: 'link connect failed', ce_conn_close: 'link closed',
  e_login_success: 'onLoginSuccess', e_login_failed: 'onLoginFailed', e_logout: 'onLogout',
  e_reconnecting: 'onReconnecting', e_reconnected: 'onReconnected',
  e_c_joined: 'onChannelJoined', e_c_join_failed: 'onChannelJoinFailed', e_c_leave: 'onChannelLeaved',
  e_c_u_joined: 'onChannelUserJoined', e_c_u_leaved: 'onChannelUserLeaved',
  e_c_u_list: 'onChannelUserList', e_c_query_r: 'onChannelQueryUserNumResult',
  e_invite_recv: 'onInviteReceived', e_invite_ack: 'onInviteReceivedByPeer',
  e_invite_accept: 'onInviteAcceptedByPeer', e_invite_refuse: 'onInviteRefusedByPeer',
  e_invite_failed: 'onInviteFailed', e_invite_end_p: 'call ended by the peer',
  e_invite_end_m: 'call ended here',
  login: 'login (summary, with its time)', reconnect: 'reconnection (summary)',
  getuid: 'account lookup (summary)', o_getuid: 'account lookup sent', o_getuid_res: 'account lookup answered',
  ca_connect: 'network up', ca_disconn: 'network down', c_connecting: 'connecting to a link server',
  c_connected: 'TCP connected', c_conn_keep: 'connection kept (won the race)',
  c_connfailed: 'TCP connect failed', c_conn_closed: 'TCP closed',
};
const REPORT_PREFIXES = [['m_send_', 'sent: '], ['m_recv_', 'received: '], ['u_', 'app call: '],
  ['e_', 'callback: '], ['c_', 'connection: '], ['ce_', 'link: ']];

function reportLabel(name) {
  if (REPORT_LABELS[name]) return REPORT_LABELS[name];
  for (const [p, text] of REPORT_PREFIXES) if (name.startsWith(p)) return text + name.slice(p.length);
  return name;
}
const plots = {};
// The uPlot objects by box id, for tests (and the console).
window.zeltoPlots = plots;

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

function clock(ms) {
  if (!ms) return '';
  const d = new Date(ms);
  return d.toLocaleTimeString([], { hour12: false }) + '.' + String(d.getMilliseconds()).padStart(3, '0');
}

function bytes(n) {
  if (n < 1024) return n + ' B';
  if (n < 1048576) return (n / 1024).toFixed(1) + ' KiB';
  return (n / 1048576).toFixed(1) + ' MiB';
}

async function getJSON(path) {
  const r = await fetch(path, { cache: 'no-store' });
  if (!r.ok) throw new Error(path + ': ' + r.status);
  return r.json();
}

// ---- header --------------------------------------------------------------------

function showServer(s) {
  state.server = s;
  const dl = document.getElementById('server');
  dl.replaceChildren();
  const add = (k, v) => { dl.append(el('dt', '', k), el('dd', '', String(v))); };
  for (const [k, v] of Object.entries(s.addresses || {})) add(k, v);
  add('up', s.uptime_s + ' s');
  add('frames', s.frames);
  add('in', bytes(s.bytes.in));
  add('out', bytes(s.bytes.out));
  add('reports', s.reports.datagrams);
  add('events', s.history.last_seq);
  // Receivers closed because they took too long to read what was sent to them.
  add('slow consumers', s.slow_consumers || 0);
}

// ---- clients and channels ---------------------------------------------------------

function showClients(list) {
  const body = document.querySelector('#clients tbody');
  body.replaceChildren();
  for (const c of list) {
    const tr = el('tr');
    tr.dataset.account = c.account;
    tr.dataset.conn = c.conn;
    const st = !c.logged_in ? ['out', 'not logged in'] : c.background ? ['bg', 'background'] : ['', 'foreground'];
    const cells = [c.account || '(none)', c.uid || '', c.vid, c.conn, c.peer, clock(c.since),
      bytes(c.bytes_in), bytes(c.bytes_out), c.last_ping ? clock(c.last_ping) : 'none'];
    cells.forEach((v, i) => tr.append(el('td', i >= 6 && i <= 7 ? 'num' : '', String(v))));
    const td = el('td');
    td.append(el('span', 'state ' + st[0], st[1]));
    tr.append(td);
    body.append(tr);
    if (c.account) noteAccount(c.account);
  }
  document.getElementById('client-count').textContent = list.length ? '(' + list.length + ')' : '';
  const empty = document.getElementById('clients-empty');
  empty.hidden = list.length > 0;
  const seen = state.server ? state.server.connections.accepted : 0;
  empty.textContent = seen > 0
    ? 'No client connected now (' + seen + (seen === 1 ? ' connection' : ' connections') + ' so far).'
    : 'No client connected yet.';
}

function showChannels(list) {
  const box = document.getElementById('channels');
  box.replaceChildren();
  for (const ch of list) {
    const card = el('div', 'channel');
    card.dataset.gid = ch.gid;
    card.dataset.name = ch.name;
    card.append(el('div', 'name', ch.name || '(name not yet known)'), el('div', 'gid', 'gid ' + ch.gid));
    const m = el('div', 'members');
    for (const mem of ch.members) {
      const chip = el('span', 'member', mem.account || 'uid ' + mem.uid);
      chip.dataset.account = mem.account;
      chip.title = 'uid ' + mem.uid + ', conn ' + mem.conn;
      m.append(chip);
    }
    card.append(m);
    box.append(card);
  }
  document.getElementById('channel-count').textContent = list.length ? '(' + list.length + ')' : '';
  document.getElementById('channels-empty').hidden = list.length > 0;
}

// ---- the flow ----------------------------------------------------------------------

function noteAccount(a) {
  if (!a || a.startsWith('conn ') || a.includes(':') || state.accounts.has(a)) return;
  state.accounts.add(a);
  document.getElementById('filter-account').append(new Option(a, a));
}

function noteKind(k) {
  if (state.kinds.has(k)) return;
  state.kinds.add(k);
  document.getElementById('filter-kind').append(new Option(k, k));
}

const STEP_TEXT = { invite: 'invites', ack: 'has the invitation of', accept: 'accepts the invitation of',
  refuse: 'refuses the invitation of', bye: 'ends the call with', failed: 'fails the invitation with' };

function flowItem(e) {
  const li = el('li');
  li.dataset.kind = e.kind;
  li.dataset.from = e.from;
  li.dataset.to = e.to || '';
  li.dataset.seq = e.seq;
  li.title = e.line || '';
  const what = el('span', 'what');
  const who = (name) => el('span', 'who', name);
  if (e.kind === 'invite') {
    what.append(who(e.from), ' ' + (STEP_TEXT[e.step] || e.step) + ' ', who(e.to || '?'));
    if (e.channel) what.append(' to ', el('span', 'payload', '"' + e.channel + '"'));
  } else if (MESSAGE_KINDS.has(e.kind)) {
    what.append(who(e.from), ' \u2192 ');
    what.append(e.kind === 'channel' ? el('span', 'payload', '#' + (e.channel || e.gid)) : who(e.to || 'server'));
    what.append(': ', el('span', 'payload', e.text));
  } else {
    what.append(who(e.from), ' ' + (e.text || e.kind));
    if (e.channel || e.gid) what.append(' ', el('span', 'payload', '#' + (e.channel || e.gid)));
  }
  if (e.dropped) what.append(' ', el('span', 'dropped', '(addressee not online: dropped)'));
  const badge = e.kind === 'invite' && e.step !== 'invite' ? 'invite ' + e.step : e.kind;
  li.append(el('span', 't', clock(e.t)), el('span', 'kind k-' + e.kind, badge), what);
  return li;
}

function shown(e) {
  const acc = document.getElementById('filter-account').value;
  const kind = document.getElementById('filter-kind').value;
  if (acc && e.from !== acc && e.to !== acc) return false;
  if (kind === 'messages') return MESSAGE_KINDS.has(e.kind);
  return !kind || e.kind === kind;
}

function redrawFlow() {
  const list = document.getElementById('flow-list');
  list.replaceChildren();
  for (let i = state.events.length - 1; i >= 0 && list.childElementCount < FLOW_MAX; --i)
    if (shown(state.events[i])) list.append(flowItem(state.events[i]));
}

function addEvent(e, live) {
  if (e.seq <= state.lastSeq) return;
  state.lastSeq = e.seq;
  state.events.push(e);
  if (state.events.length > 2000) state.events.shift();
  noteAccount(e.from);
  if (e.to) noteAccount(e.to);
  noteKind(e.kind);
  if (!shown(e)) return;
  const list = document.getElementById('flow-list');
  const li = flowItem(e);
  if (live) li.classList.add('fresh');
  list.prepend(li);
  while (list.childElementCount > FLOW_MAX) list.lastChild.remove();
}

// ---- plots -------------------------------------------------------------------------

function plotWidth(id) { return Math.max(200, document.getElementById(id).clientWidth || 500); }

window.addEventListener('resize', () => {
  for (const [id, p] of Object.entries(plots)) p.setSize({ width: plotWidth(id), height: 200 });
});

// The raw name of each series as its legend entry's tooltip.
function legendTitles(id, names) {
  const p = plots[id];
  if (!p) return;
  const rows = p.root.querySelectorAll('.u-legend .u-series');
  names.forEach((n, i) => { if (rows[i + 1]) rows[i + 1].title = n; });
}

function drawPlot(id, opts, data) {
  const box = document.getElementById(id);
  if (typeof uPlot === 'undefined') {
    if (!box.querySelector('.missing'))
      box.append(el('div', 'missing', 'The plot library is not installed (./run deps installs uplot).'));
    return;
  }
  if (plots[id]) {
    plots[id].setData(data);
  } else {
    opts.width = plotWidth(id);
    opts.height = 200;
    plots[id] = new uPlot(opts, data, box);
  }
  // Room around the points, so that a lone one does not stretch the axis over years.
  const xs = data[0];
  if (xs.length) plots[id].setScale('x', { min: xs[0] - opts.pad, max: xs[xs.length - 1] + opts.pad });
}

const PALETTE = ['#2f6fdb', '#c2571a', '#1f9d6b', '#7a5bc4', '#c23a7a', '#8a8a1a', '#1a8aa8', '#555'];

function showReports(r) {
  state.reports = r;
  // Logins and reconnections per minute, from their summary events.
  const perMin = new Map();
  for (const d of r.durations) {
    if (d.name !== 'login' && d.name !== 'reconnect') continue;
    const m = Math.floor(d.t / 60000) * 60;
    const row = perMin.get(m) || { login: 0, reconnect: 0 };
    row[d.name]++;
    perMin.set(m, row);
  }
  const mins = [...perMin.keys()].sort((a, b) => a - b);
  const bars = typeof uPlot !== 'undefined' ? uPlot.paths.bars({ size: [0.4, 40] }) : undefined;
  drawPlot('plot-rate', {
    series: [{}, { label: 'logins', stroke: PALETTE[0], fill: PALETTE[0] + '99', paths: bars },
      { label: 'reconnections', stroke: PALETTE[1], fill: PALETTE[1] + '99', paths: bars }],
    pad: 90,
    // Counts: the bars stand on zero.
    scales: { y: { range: (u, min, max) => [0, Math.max(1, max)] } },
    axes: [{}, { label: 'per minute' }],
  }, [mins, mins.map((m) => perMin.get(m).login), mins.map((m) => perMin.get(m).reconnect)]);

  // Durations carried in "_e".
  const names = ['login', 'reconnect', 'getuid'];
  const ds = r.durations.filter((d) => names.includes(d.name));
  const xs = ds.map((d, i) => d.t / 1000 + i * 1e-6);
  drawPlot('plot-times', {
    series: [{}, ...names.map((n, i) => ({ label: n === 'getuid' ? 'account lookup' : n, stroke: PALETTE[i],
      width: 0, points: { show: true, size: 7, fill: PALETTE[i] }, spanGaps: true }))],
    pad: 5,
    axes: [{}, { label: 'ms' }],
  }, [xs, ...names.map((n) => ds.map((d) => (d.name === n ? d.ms : null)))]);

  // Report events per second: the names chosen, else the busiest eight.
  const busiest = Object.entries(r.names).sort((a, b) => b[1] - a[1]).map((e) => e[0]);
  showNameChoice(busiest);
  const totals = state.chosenNames ? busiest.filter((n) => state.chosenNames.has(n)) : busiest.slice(0, 8);
  const key = totals.join('|');
  if (plots['plot-names'] && plots['plot-names'].zeltoKey !== key) {
    plots['plot-names'].destroy();
    delete plots['plot-names'];
  }
  // Every second from the first report to the last, quiet ones as zero.
  const bySec = new Map(r.per_second.map((s) => [s.t / 1000, s.counts]));
  const secs = [];
  if (r.per_second.length) {
    const first = r.per_second[0].t / 1000, last = r.per_second[r.per_second.length - 1].t / 1000;
    for (let t = Math.max(first, last - 900); t <= last; ++t) secs.push(t);
  }
  drawPlot('plot-names', {
    series: [{}, ...totals.map((n, i) => ({ label: reportLabel(n), stroke: PALETTE[i % PALETTE.length], width: 2,
      points: { show: true } }))],
    pad: 2,
    scales: { y: { range: (u, min, max) => [0, Math.max(1, max)] } },
    axes: [{}, { label: 'events / s' }],
  }, [secs, ...totals.map((n) => secs.map((t) => (bySec.get(t) || {})[n] || 0))]);
  if (plots['plot-names']) plots['plot-names'].zeltoKey = key;
  legendTitles('plot-names', totals);

  const body = document.querySelector('#report-clients tbody');
  body.replaceChildren();
  for (const [who, c] of Object.entries(r.clients)) {
    const tr = el('tr');
    tr.dataset.client = who;
    // Keyed by account once a batch named one, else "unknown sender IP:PORT".
    tr.append(el('td', '', who), el('td', 'num', String(c.batches)), el('td', 'num', String(c.events)));
    body.append(tr);
  }
}

// One checkbox per name the report server counted; ticking any replaces the
// default (the busiest eight) by the names ticked.
function showNameChoice(names) {
  const box = document.getElementById('name-list');
  const shownNow = state.chosenNames || new Set(names.slice(0, 8));
  for (const n of names) {
    if (box.querySelector('input[value="' + CSS.escape(n) + '"]')) continue;
    const label = el('label');
    label.title = n;
    const box1 = el('input');
    box1.type = 'checkbox';
    box1.value = n;
    box1.checked = shownNow.has(n);
    box1.addEventListener('change', () => {
      state.chosenNames = new Set([...box.querySelectorAll('input:checked')].map((i) => i.value));
      if (state.reports) showReports(state.reports);
    });
    label.append(box1, ' ' + reportLabel(n));
    box.append(label);
  }
  if (!state.chosenNames)
    for (const i of box.querySelectorAll('input')) i.checked = names.slice(0, 8).includes(i.value);
}

// ---- refreshing ----------------------------------------------------------------------

const pending = {};
function later(name, ms, fn) {
  if (pending[name]) return;
  pending[name] = setTimeout(() => { pending[name] = null; fn().catch(() => {}); }, ms);
}

const refreshLists = async () => {
  const [c, ch] = await Promise.all([getJSON('/api/clients'), getJSON('/api/channels')]);
  showClients(c.clients);
  showChannels(ch.channels);
};
const refreshReports = async () => showReports(await getJSON('/api/reports'));
const refreshServer = async () => showServer(await getJSON('/api/server'));

function connect() {
  const live = document.getElementById('live');
  const src = new EventSource('/api/stream?since=' + state.lastSeq);
  src.onopen = () => { live.dataset.state = 'open'; live.textContent = 'live'; };
  src.onerror = () => { live.dataset.state = 'closed'; live.textContent = 'reconnecting'; };
  src.onmessage = (m) => {
    const e = JSON.parse(m.data);
    addEvent(e, true);
    if (MEMBERSHIP_KINDS.has(e.kind) || MESSAGE_KINDS.has(e.kind)) later('lists', 100, refreshLists);
    if (e.kind === 'report') later('reports', 300, refreshReports);
  };
}

async function start() {
  const s = await getJSON('/api/state');
  showServer(s.server);
  showClients(s.clients);
  showChannels(s.channels);
  for (const e of s.events) addEvent(e, false);
  showReports(s.reports);
  for (const id of ['filter-account', 'filter-kind'])
    document.getElementById(id).addEventListener('change', redrawFlow);
  connect();
  setInterval(() => { refreshServer().catch(() => {}); refreshLists().catch(() => {}); }, 2000);
}

start().catch((err) => {
  const live = document.getElementById('live');
  live.dataset.state = 'closed';
  live.textContent = 'error: ' + err.message;
});
