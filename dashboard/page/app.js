// The dashboard page: polls the live view, draws the history with Chart.js and sends the
// controls' changes. Every changing request carries the X-Vantry-Request header, which
// the companion requires so that no other site can post to it.
'use strict';

const state = { live: null, tab: 'now', historyApp: '', historyRange: '30', chart: null, editing: false };
const $ = (id) => document.getElementById(id);

function el(tag, props, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props || {})) {
    if (key === 'class') node.className = value;
    else if (key === 'dataset') Object.assign(node.dataset, value);
    else if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
    else if (value !== undefined && value !== null && value !== false) node.setAttribute(key, value === true ? '' : value);
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

// Decimal units, as the companion writes them.
function bytes(value) {
  const units = ['bytes', 'KB', 'MB', 'GB', 'TB', 'PB'];
  let v = Number(value) || 0;
  let i = 0;
  while (v >= 1000 && i < units.length - 1) { v /= 1000; i++; }
  if (i === 0) return `${Math.round(v)} bytes`;
  return `${v >= 100 ? Math.round(v) : v.toFixed(1)} ${units[i]}`;
}

function timeText(seconds) {
  return new Date(seconds * 1000).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', second: '2-digit' });
}

function toast(message, isError) {
  const node = $('toast');
  node.textContent = message;
  node.className = isError ? 'toast error' : 'toast';
  node.hidden = false;
  clearTimeout(toast.timer);
  toast.timer = setTimeout(() => { node.hidden = true; }, 4000);
}

async function post(path, body) {
  const response = await fetch(path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Vantry-Request': '1' },
    body: JSON.stringify(body),
    credentials: 'same-origin',
  });
  const answer = await response.json().catch(() => ({}));
  if (!response.ok) throw new Error(answer.error || `The companion answered ${response.status}.`);
  return answer;
}

async function change(path, body) {
  try {
    const answer = await post(path, body);
    const text = [answer.message, answer.warning].filter(Boolean).join(' ').trim();
    if (text) toast(text, false);
    await refresh();
    return answer;
  } catch (error) {
    toast(error.message, true);
    return null;
  }
}

// --- Live view ---

function renderState(live) {
  $('header').textContent = live.header;
  // The detail only when it adds to the header ("Restricted: turned on by hand" already says it).
  const detail = live.detail || '';
  $('detail').textContent = live.header.toLowerCase().includes(detail.toLowerCase()) ? '' : detail;
  $('state-dot').className = live.enforcing ? 'dot limited' : 'dot';
  const toggle = $('limits-toggle');
  toggle.textContent = `${live.toggleTitle} limits`;
  toggle.disabled = false;
  const lines = $('lines');
  lines.replaceChildren(...[
    ...(live.plans || []).map((line) => el('li', {}, line)),
    live.wifiName ? el('li', {}, `Wi-Fi: ${live.wifiName}`) : null,
    live.filterLine ? el('li', {}, live.filterLine) : null,
    live.errorLine ? el('li', { class: 'error' }, live.errorLine) : null,
    live.configProblem ? el('li', { class: 'error', id: 'config-problem' }, live.configProblem) : null,
    ...(live.ruleProblems || []).map((line) => el('li', { class: 'error rule-problem' }, line)),
  ].filter(Boolean));
  $('updated').textContent = live.updatedAt ? `Updated ${timeText(live.updatedAt)}` : '';
}

function limitSelect(row, live) {
  const select = el('select', { 'aria-label': `Limit for ${row.displayName}`, dataset: { app: row.id } });
  for (const action of live.actions) {
    const option = el('option', { value: action.value }, action.label);
    // Block is saved like any rule; it works once the filter runs (the state line says so).
    if (action.value === 'block' && !live.blockAvailable) option.title = 'Needs the filter';
    if (action.value === row.action) option.selected = true;
    select.append(option);
  }
  select.addEventListener('focus', () => { state.editing = true; });
  select.addEventListener('blur', () => { state.editing = false; });
  select.addEventListener('change', async () => {
    state.editing = false;
    await change('/api/rule', { app: row.id, action: select.value });
  });
  return select;
}

// The daily allowance before the action applies, in MB (empty or 0: none).
function allowanceInput(row) {
  const input = el('input', {
    class: 'allowance', type: 'number', min: '0', step: '1', inputmode: 'numeric', placeholder: 'MB a day',
    title: 'Daily allowance in MB before the action applies', 'aria-label': `Daily allowance for ${row.displayName} in MB`,
  });
  if (row.allowanceMB > 0) input.value = row.allowanceMB;
  input.addEventListener('focus', () => { state.editing = true; });
  input.addEventListener('blur', () => { state.editing = false; });
  input.addEventListener('change', async () => {
    state.editing = false;
    await change('/api/rule', { app: row.id, action: row.action, allowanceMB: Math.max(0, Math.trunc(Number(input.value) || 0)) });
  });
  return input;
}

function renderRows(live) {
  if (state.editing) return;  // a redraw would close the open chooser
  const body = $('apps').tBodies[0];
  const rows = live.rows || [];
  $('apps-empty').hidden = rows.length > 0;
  body.replaceChildren(...rows.map((row) => {
    // The settled rate band as a small meter; nothing while the application is quiet.
    const band = row.band > 0 ? el('span', { class: 'band', title: `Rate band ${row.band}` }, el('i')) : null;
    if (band) band.firstChild.style.width = `${Math.min(100, row.band * 20)}%`;
    const allowed = row.allowedForSession;
    return el('tr', { dataset: { app: row.id } },
      el('td', { class: 'app' }, el('div', { class: 'name' }, row.displayName), el('div', { class: 'id' }, row.id)),
      el('td', { class: 'num', 'data-label': 'Now' }, row.rateText, band),
      el('td', { class: 'num', 'data-label': 'Today' }, row.todayText),
      el('td', { class: 'num', 'data-label': '7 days' }, row.weekText),
      el('td', { class: 'limit' }, limitSelect(row, live), row.showsAllowance ? allowanceInput(row) : null),
      el('td', { class: row.status && row.status.kind !== 'unlimited' ? 'status active' : 'status' }, row.statusLine || ''),
      el('td', { class: 'row-actions' },
        live.enforcing ? el('button', {
          class: 'button small', type: 'button',
          onclick: () => change('/api/allow', { app: row.id, on: !allowed }),
        }, allowed ? 'End allowance' : 'Allow for this session') : null,
        ' ',
        el('button', {
          class: 'button small', type: 'button',
          onclick: () => change('/api/ignore-alerts', { app: row.id, ignore: !row.alertsIgnored }),
        }, row.alertsIgnored ? 'Show alerts' : 'Ignore alerts'),
        ' ',
        el('button', { class: 'button small', type: 'button', onclick: () => showHistory(row.id) }, 'History')));
  }));
}

function renderNotices(live) {
  const notices = live.notices || [];
  $('notices-empty').hidden = notices.length > 0;
  $('notices').replaceChildren(...notices.map((notice) =>
    el('li', {}, el('time', {}, timeText(notice.at)), el('span', {}, notice.text))));
}

// The settings editor: built once, refilled from the companion only while untouched.
const settingGroups = [
  ['slowSection', [['slowEnabled', 'checkbox'], ['slowBurstMB', 'number'], ['slowKBps', 'number'], ['uploadKBps', 'number']]],
  ['alertSection', [['alertMB', 'number'], ['alertMinutes', 'number'], ['alertDailyMB', 'number']]],
  ['networkSection', [['hotspotTrigger', 'checkbox']]],
  ['startSection', [['launchAtLogin', 'checkbox']]],
];
const settingFields = settingGroups.flatMap(([, fields]) => fields);

function renderSettings(live) {
  const settings = live.settings || {};
  const labels = settings.labels || {};
  const box = $('settings-fields');
  if (!box.childElementCount) {
    box.replaceChildren(...settingGroups.map(([title, fields]) => el('fieldset', {},
      el('legend', {}, labels[title] || title),
      fields.map(([key, type]) => el('label', { class: type === 'checkbox' ? 'check' : '' },
        type === 'checkbox' ? el('input', { type, name: key }) : null,
        labels[key] || key,
        type === 'number'
          ? el('input', { type, name: key, min: key === 'uploadKBps' ? '0' : '1', step: '1', inputmode: 'numeric' })
          : null)))));
    box.addEventListener('input', () => { state.settingsDirty = true; });
  }
  if (state.settingsDirty) return;
  for (const [key, type] of settingFields) {
    const input = box.querySelector(`input[name="${key}"]`);
    if (type === 'checkbox') input.checked = !!settings[key]; else input.value = settings[key];
    // What the field showed when filled: Save sends only the fields that differ from it,
    // so a setting whole units cannot show (90 seconds as 2 minutes) stays as it is.
    input.dataset.shown = type === 'checkbox' ? String(input.checked) : input.value;
  }
}

// The network the machine is on, with buttons to mark it, and every marked network.
const markTexts = { limited: 'Always limited', unlimited: 'Never limited' };

function markButton(name, mark, label) {
  return el('button', {
    class: 'button small', type: 'button',
    onclick: () => change('/api/network/mark', { name, mark }),
  }, label);
}

function renderNetworks(live) {
  const networks = live.networks || {};
  const current = networks.current;
  const marked = networks.marked || [];
  const now = $('network-now');
  if (!current) {
    now.replaceChildren(el('p', { class: 'muted' }, 'Not connected to a network.'));
  } else if (!current.name) {
    now.replaceChildren(el('p', { class: 'muted' }, 'This network has no name to mark it by.'));
  } else {
    const markedByAnother = current.mark && current.markedAs !== current.name;
    const state = current.mark
      ? `${markTexts[current.mark]}${markedByAnother ? ` (marked as ${current.markedAs})` : ''}`
      : current.reportsLimited ? 'Not marked · reports itself as metered' : 'Not marked';
    const buttons = [];
    if (current.mark !== 'limited') buttons.push(markButton(current.name, 'limited', 'Always limit'));
    if (current.mark !== 'unlimited') buttons.push(markButton(current.name, 'unlimited', 'Never limit'));
    if (current.mark) buttons.push(markButton(current.markedAs, null, 'Forget mark'));
    now.replaceChildren(
      el('div', { class: 'network-name' }, el('span', { class: 'muted' }, current.byInterface ? 'This network, by its interface' : 'This network'), el('b', {}, current.name)),
      el('span', { class: current.mark ? `mark ${current.mark}` : 'mark' }, state),
      el('div', { class: 'network-actions' }, buttons));
  }
  $('network-marks-empty').hidden = marked.length > 0;
  $('network-marks').replaceChildren(...marked.map((network) => el('li', {},
    el('span', { class: 'network-name' }, network.name, network.current ? el('span', { class: 'muted' }, ' (this network)') : null),
    el('span', { class: `mark ${network.mark}` }, markTexts[network.mark] || network.mark),
    markButton(network.name, null, 'Forget'))));
}

function setupSettingsForm() {
  $('settings-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    const body = {};
    for (const [key, type] of settingFields) {
      const input = $('settings-fields').querySelector(`input[name="${key}"]`);
      const now = type === 'checkbox' ? String(input.checked) : input.value;
      if (now === input.dataset.shown) continue;
      body[key] = type === 'checkbox' ? input.checked : Math.trunc(Number(input.value));
    }
    const message = $('settings-message');
    try {
      const answer = await post('/api/settings', body);
      message.className = 'message';
      message.textContent = answer.message;
      state.settingsDirty = false;
      refresh();
    } catch (error) {
      message.className = 'message error';
      message.textContent = error.message;
    }
  });
}

// --- Plans ---

function renderPlans(live) {
  const cards = live.planCards || [];
  $('plans-empty').hidden = cards.length > 0;
  if (document.activeElement && document.activeElement.closest && document.activeElement.closest('#plan-cards')) return;
  // Redrawn only when a figure changed, so the charts do not flicker on every poll.
  const key = JSON.stringify(cards.map((c) => ({ ...c, paceBytes: Math.round(c.paceBytes / 1e8) })));
  if (key === state.plansKey) return;
  state.plansKey = key;
  for (const chart of state.planCharts || []) chart.destroy();
  state.planCharts = [];
  $('plan-cards').replaceChildren(...cards.map((plan) => {
    const cap = plan.capBytes || 0;
    const share = cap > 0 ? Math.min(100, (plan.usedBytes / cap) * 100) : 0;
    const fill = el('div', { class: plan.usedBytes > cap && cap > 0 ? 'fill over' : 'fill' });
    fill.style.width = `${share}%`;
    const pace = el('div', { class: 'pace', title: 'Even pace for this cycle' });
    pace.style.left = `${cap > 0 ? Math.min(100, (plan.paceBytes / cap) * 100) : 0}%`;
    const input = el('input', { name: 'usedGB', inputmode: 'decimal', placeholder: 'GB', 'aria-label': "My provider says I've used (GB)" });
    const form = el('form', {
      onsubmit: async (event) => {
        event.preventDefault();
        if (await change('/api/plan/correct', { plan: plan.id, usedGB: input.value })) input.value = '';
      },
    }, el('span', { class: 'muted small' }, "My provider says I've used (GB)"), input, el('button', { class: 'button small', type: 'submit' }, 'Set'));
    const ahead = plan.usedBytes - plan.paceBytes;
    return el('article', { class: 'card plan', dataset: { plan: plan.id } },
      el('h2', {}, plan.name, plan.isCurrent ? el('span', { class: 'badge current' }, 'In use') : null),
      el('p', { class: 'muted' }, plan.attachment),
      el('div', { class: 'progress' }, fill, pace),
      el('p', {}, plan.figures),
      el('div', { class: 'chart-box plan-chart' }, el('canvas', { dataset: { plan: plan.id }, role: 'img', 'aria-label': `${plan.name} this cycle` })),
      el('dl', { class: 'facts' },
        el('dt', {}, 'Pace'), el('dd', {}, cap > 0 ? (ahead > 0 ? `${bytes(ahead)} ahead of an even pace` : `${bytes(-ahead)} under an even pace`) : '—'),
        el('dt', {}, 'Today'), el('dd', {}, bytes(plan.todayBytes)),
        el('dt', {}, 'This machine'), el('dd', {}, plan.split),
        el('dt', {}, 'Corrections'), el('dd', {}, plan.lastCorrected),
        plan.gaps ? [el('dt', {}, 'Gaps'), el('dd', {}, plan.gaps)] : null,
        plan.dailyBudget ? [el('dt', {}, 'Daily budget'), el('dd', {}, plan.dailyBudget)] : null,
        el('dt', {}, 'Limits'), el('dd', {}, planLimitSetting(plan)),
        el('dt', {}, 'Alerts'), el('dd', {}, (plan.alertPercents || []).length ? plan.alertPercents.map((p) => `${p} %`).join(', ') : 'none')),
      plan.limiting ? el('p', { class: 'limiting' }, el('span', { class: 'badge limited' }, 'Limiting'), ` ${plan.limiting}`,
        el('button', { class: 'button small', type: 'button', onclick: () => change('/api/plan/allow', { plan: plan.id, lift: true }) }, 'Allow until reset')) : null,
      plan.limitLifted ? el('p', { class: 'muted small' }, 'Its limit is lifted until the reset. ',
        el('button', { class: 'button small', type: 'button', onclick: () => change('/api/plan/allow', { plan: plan.id, lift: false }) }, 'Limit again')) : null,
      planEditForm(plan),
      form,
      el('div', { class: 'form-foot' }, el('button', {
        class: 'button small danger', type: 'button',
        onclick: () => { if (confirm(`Delete the plan "${plan.name}"? Its stored history stays.`)) change('/api/plan/remove', { plan: plan.id }); },
      }, 'Delete plan')));
  }));
  for (const plan of cards) drawPlanCycle(plan);
}

function planLimitSetting(plan) {
  const parts = [];
  if (plan.limitAtPercent) parts.push(`at ${plan.limitAtPercent} %`);
  if (plan.limitWhenAhead) parts.push('when on course to pass its cap');
  return parts.length ? `On ${parts.join(' or ')}` : 'Never';
}

// The plan's limit and alert settings, changed in place.
function planEditForm(plan) {
  const limitAt = el('input', { name: 'limitAt', inputmode: 'numeric', placeholder: 'off', 'aria-label': 'Limit at percent',
    value: plan.limitAtPercent ? String(plan.limitAtPercent) : '' });
  const ahead = el('input', { type: 'checkbox', name: 'limitWhenAhead' });
  ahead.checked = !!plan.limitWhenAhead;
  const alerts = el('input', { name: 'alerts', placeholder: 'none', 'aria-label': 'Alert percents',
    value: (plan.alertPercents || []).join(',') });
  return el('form', {
    class: 'plan-edit',
    onsubmit: async (event) => {
      event.preventDefault();
      await change('/api/plan/edit', { plan: plan.id, limitAt: limitAt.value.trim() || 'off',
        limitWhenAhead: ahead.checked ? 'on' : 'off', alerts: alerts.value.trim() || 'none' });
    },
  }, el('label', { class: 'small' }, 'Limit at %', limitAt), el('label', { class: 'small' }, ahead, 'Limit when ahead of pace'),
  el('label', { class: 'small' }, 'Alerts at %', alerts), el('button', { class: 'button small', type: 'submit' }, 'Save'));
}

// The cycle so far: counted bytes day by day as a running sum, against an even pace to
// the cap; corrections are marked where they were made.
async function drawPlanCycle(plan) {
  const response = await fetch(`/api/plan-history?plan=${encodeURIComponent(plan.id)}`, { credentials: 'same-origin' });
  if (!response.ok) return;
  const cycle = await response.json();
  const canvas = document.querySelector(`#plan-cards canvas[data-plan="${CSS.escape(plan.id)}"]`);
  if (!canvas) return;
  const colors = chartColors();
  const series = cycle.series || [];
  const cap = cycle.capBytes || 0;
  const today = new Date().toISOString().slice(0, 10);
  const corrections = new Map((cycle.corrections || []).map((c) => [c.label, c.usedBytes]));
  const chart = new Chart(canvas, {
    type: 'line',
    data: {
      labels: series.map((p) => new Date(`${p.label}T12:00:00`).toLocaleDateString([], { month: 'short', day: 'numeric' })),
      datasets: [
        { label: 'Counted', data: series.map((p) => (p.label <= today ? p.used : null)), borderColor: colors.rx,
          backgroundColor: `${colors.rx}33`, fill: true, pointRadius: 0, tension: 0.2 },
        { label: 'Even pace', data: series.map((_, i) => (cap * (i + 1)) / series.length), borderColor: colors.text,
          borderDash: [5, 4], pointRadius: 0, borderWidth: 1.5 },
        { label: 'Correction', data: series.map((p) => (corrections.has(p.label) ? corrections.get(p.label) : null)),
          borderColor: colors.tx, backgroundColor: colors.tx, showLine: false, pointRadius: 5 },
      ],
    },
    options: {
      responsive: true, maintainAspectRatio: false, animation: false, spanGaps: false,
      interaction: { mode: 'index', intersect: false },
      plugins: {
        legend: { position: 'bottom', labels: { color: colors.text, boxWidth: 12 } },
        tooltip: { callbacks: { label: (item) => `${item.dataset.label}: ${bytes(item.raw)}` } },
      },
      scales: {
        x: { grid: { display: false }, ticks: { color: colors.text, maxRotation: 0, autoSkipPadding: 12 } },
        y: { min: 0, suggestedMax: cap, grid: { color: colors.grid }, ticks: { color: colors.text, callback: (v) => bytes(v) } },
      },
    },
  });
  state.planCharts.push(chart);
}

function setupPlanForm() {
  const form = $('plan-add');
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const data = new FormData(form);
    const message = $('plan-add-message');
    try {
      const kind = data.get('attachKind') || 'wifi';
      const value = data.get('attachValue') || '';
      const answer = await post('/api/plan/add', {
        name: data.get('name'), capGB: data.get('capGB'), resetDay: Number(data.get('resetDay') || 1),
        wifi: kind === 'wifi' ? value : '', connection: kind === 'connection' ? value : '',
        device: kind === 'device' ? (data.get('device') || '') : '',
        limitAt: data.get('limitAt') || '', limitWhenAhead: data.get('limitWhenAhead') ? 'on' : '',
        alerts: data.get('alerts') || '',
      });
      message.className = 'message';
      message.textContent = answer.message || '';
      form.reset();
      refresh();
    } catch (error) {
      message.className = 'message error';
      message.textContent = error.message;
    }
  });
}

// --- History ---

function showHistory(appID) {
  state.historyApp = appID;
  location.hash = '#history';
}

function chartColors() {
  const dark = matchMedia('(prefers-color-scheme: dark)').matches;
  return {
    rx: dark ? '#4f8cff' : '#2563eb', rxLimited: dark ? '#9bbcff' : '#93b4f5',
    tx: dark ? '#34d399' : '#059669', txLimited: dark ? '#a7f3d0' : '#86d9b8',
    grid: dark ? '#263140' : '#e3e7ee', text: dark ? '#96a2b4' : '#5f6b7c',
  };
}

async function loadHistory() {
  const params = new URLSearchParams({ range: state.historyRange });
  if (state.historyApp) params.set('app', state.historyApp);
  const response = await fetch(`/api/history?${params}`, { credentials: 'same-origin' });
  if (!response.ok) { toast('The history could not be read.', true); return; }
  const history = await response.json();
  drawHistory(history);
  await loadDestinations();
}

// The destinations of the application shown: a chart of the busiest and the whole list.
async function loadDestinations() {
  const card = $('history-destinations-card');
  if (!state.historyApp) { card.hidden = true; return; }
  const params = new URLSearchParams({ app: state.historyApp, range: state.historyRange });
  const response = await fetch(`/api/destinations?${params}`, { credentials: 'same-origin' });
  if (!response.ok) { card.hidden = true; return; }
  const answer = await response.json();
  if (answer.app !== state.historyApp) return;  // another application was chosen meanwhile
  drawDestinations(answer);
}

function drawDestinations(answer) {
  const list = answer.destinations || [];
  const colors = chartColors();
  $('history-destinations-card').hidden = false;
  $('history-destinations-range').textContent = answer.range === 'day' ? 'Today' : `Last ${answer.range} days`;
  $('history-destinations-empty').hidden = list.length > 0;
  $('history-destinations').hidden = list.length === 0;
  $('history-destinations').tBodies[0].replaceChildren(...list.map((d) =>
    el('tr', {},
      el('td', {}, el('div', { class: d.other ? 'name muted' : 'name' }, d.host)),
      el('td', { class: 'num' }, bytes(d.rx)),
      el('td', { class: 'num' }, bytes(d.tx)),
      el('td', { class: 'num' }, bytes(d.rxLimited + d.txLimited)))));
  const top = list.slice(0, 10);
  if (state.destinationsChart) state.destinationsChart.destroy();
  state.destinationsChart = null;
  $('destinations-chart').parentElement.hidden = top.length === 0;
  if (top.length === 0) return;
  state.destinationsChart = new Chart($('destinations-chart'), {
    type: 'bar',
    data: {
      labels: top.map((d) => d.host),
      datasets: [
        { label: 'Received', data: top.map((d) => d.rx), backgroundColor: colors.rx, stack: 'all' },
        { label: 'Sent', data: top.map((d) => d.tx), backgroundColor: colors.tx, stack: 'all' },
      ],
    },
    options: {
      indexAxis: 'y', responsive: true, maintainAspectRatio: false, animation: false,
      plugins: {
        legend: { position: 'bottom', labels: { color: colors.text, boxWidth: 12 } },
        tooltip: { callbacks: { label: (item) => `${item.dataset.label}: ${bytes(item.raw)}` } },
      },
      scales: {
        x: { stacked: true, grid: { color: colors.grid }, ticks: { color: colors.text, callback: (v) => bytes(v) } },
        y: { stacked: true, grid: { display: false }, ticks: { color: colors.text } },
      },
    },
  });
}

function drawHistory(history) {
  const series = history.series || [];
  const colors = chartColors();
  const dayText = (label) => new Date(`${label}T12:00:00`).toLocaleDateString([], { month: 'short', day: 'numeric' });
  const labels = series.map((p) => (history.range === 'day' ? p.label : dayText(p.label)));
  const part = (key) => series.map((p) => p[key]);
  const minus = (a, b) => series.map((p) => Math.max(0, p[a] - p[b]));
  const datasets = [
    { label: 'Received on other networks', data: minus('rx', 'rxLimited'), backgroundColor: colors.rx, stack: 'rx' },
    { label: 'Received on limited networks', data: part('rxLimited'), backgroundColor: colors.rxLimited, stack: 'rx' },
    { label: 'Sent on other networks', data: minus('tx', 'txLimited'), backgroundColor: colors.tx, stack: 'tx' },
    { label: 'Sent on limited networks', data: part('txLimited'), backgroundColor: colors.txLimited, stack: 'tx' },
  ];
  const options = {
    responsive: true, maintainAspectRatio: false, animation: false,
    interaction: { mode: 'index', intersect: false },
    plugins: {
      legend: { position: 'bottom', labels: { color: colors.text, boxWidth: 12 } },
      tooltip: { callbacks: { label: (item) => `${item.dataset.label}: ${bytes(item.raw)}` } },
    },
    scales: {
      x: { stacked: true, grid: { display: false }, ticks: { color: colors.text, maxRotation: 0, autoSkipPadding: 8 } },
      y: { stacked: true, grid: { color: colors.grid }, ticks: { color: colors.text, callback: (v) => bytes(v) } },
    },
  };
  if (state.chart) state.chart.destroy();
  state.chart = new Chart($('history-chart'), { type: 'bar', data: { labels, datasets }, options });

  const sum = history.sum || {};
  $('history-title').textContent = history.app ? (history.name || history.app) : 'All applications';
  $('history-sums').replaceChildren(
    el('div', {}, el('span', {}, 'Received'), el('b', {}, bytes(sum.rx))),
    el('div', {}, el('span', {}, 'Sent'), el('b', {}, bytes(sum.tx))),
    el('div', {}, el('span', {}, 'On limited networks'), el('b', {}, bytes((sum.rxLimited || 0) + (sum.txLimited || 0)))));

  const card = $('history-apps-card');
  card.hidden = !history.apps;
  if (history.apps) {
    $('history-apps-range').textContent = `Last ${history.range} days`;
    $('history-apps').tBodies[0].replaceChildren(...history.apps.slice(0, 200).map((app) =>
      el('tr', { class: 'clickable', onclick: () => selectHistoryApp(app.id) },
        el('td', {}, el('div', { class: 'name' }, app.name), el('div', { class: 'id' }, app.id)),
        el('td', { class: 'num' }, bytes(app.rx)),
        el('td', { class: 'num' }, bytes(app.tx)),
        el('td', { class: 'num' }, bytes(app.rxLimited + app.txLimited)))));
  }
}

function selectHistoryApp(appID) {
  state.historyApp = appID;
  $('history-app').value = appID;
  loadHistory();
  window.scrollTo({ top: 0 });
}

function fillHistoryApps(live) {
  const select = $('history-app');
  if (document.activeElement === select) return;
  const known = new Map((live.rows || []).map((row) => [row.id, row.displayName]));
  if (state.historyApp && !known.has(state.historyApp)) known.set(state.historyApp, state.historyApp);
  select.replaceChildren(el('option', { value: '' }, 'All applications'),
    ...[...known].map(([id, name]) => el('option', { value: id }, name)));
  select.value = state.historyApp;
}

function setupHistory() {
  $('history-app').addEventListener('change', (event) => { state.historyApp = event.target.value; loadHistory(); });
  for (const button of document.querySelectorAll('#history-range button')) {
    button.addEventListener('click', () => {
      state.historyRange = button.dataset.range;
      for (const other of document.querySelectorAll('#history-range button')) other.classList.toggle('on', other === button);
      loadHistory();
    });
  }
}

// --- Tabs and polling ---

function showTab() {
  const tab = (location.hash || '#now').slice(1);
  state.tab = ['now', 'history', 'plans', 'settings'].includes(tab) ? tab : 'now';
  for (const view of document.querySelectorAll('.view')) view.hidden = view.id !== `view-${state.tab}`;
  for (const link of document.querySelectorAll('.tabs a')) link.classList.toggle('on', link.dataset.tab === state.tab);
  if (state.tab === 'history') {
    if (state.live) fillHistoryApps(state.live);
    loadHistory();
  }
}

async function refresh() {
  try {
    const response = await fetch('/api/live', { credentials: 'same-origin' });
    if (!response.ok) throw new Error(`The companion answered ${response.status}.`);
    const live = await response.json();
    if (!live.header) return;
    state.live = live;
    renderState(live);
    renderRows(live);
    renderNotices(live);
    renderPlans(live);
    renderSettings(live);
    renderNetworks(live);
    if (state.tab === 'history') fillHistoryApps(live);
    document.body.dataset.ready = 'true';
  } catch (error) {
    $('header').textContent = 'The companion is not answering.';
    $('detail').textContent = 'Start it with vantry run, then reload this page.';
  }
}

function start() {
  $('limits-toggle').addEventListener('click', () => {
    if (state.live) change('/api/limits', { on: !state.live.enforcing });
  });
  setupPlanForm();
  setupSettingsForm();
  setupHistory();
  window.addEventListener('hashchange', showTab);
  showTab();
  refresh();
  setInterval(refresh, 2000);
}

document.addEventListener('DOMContentLoaded', start);
