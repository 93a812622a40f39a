// SPDX-License-Identifier: MIT
// The panel's page: one card per board, kept up to date from the server's
// event stream. Everything a board says goes into the page as text
// (textContent, attributes set one by one), never as markup.
'use strict';

const WINDOW_MS = 10000;  // the plot shows the last ten seconds
const AXIS_COLOURS = ['#d32f2f', '#388e3c', '#1565c0'];
const AXIS_NAMES = ['x', 'y', 'z'];

const cards = new Map();  // boardKey(board) -> card

// A board is its type name and serial number, as its topic is.
function boardKey(board) {
  return JSON.stringify([board.type, board.serial]);
}
const boardsElement = document.getElementById('boards');

function text(element, value) {
  element.textContent = String(value);
}

function make(tag, className, content) {
  const element = document.createElement(tag);
  if (className) element.className = className;
  if (content !== undefined) text(element, content);
  return element;
}

function showProblem(card, message) {
  const problem = card.element.querySelector('.problem');
  problem.hidden = !message;
  text(problem, message || '');
}

// Sends a set key the way kestrim-set does; the page changes once the board
// reports the new state, not on the click.
async function requestSet(card, key, value) {
  const body = new URLSearchParams(
      {type: card.type, serial: String(card.serial), key: key, value: String(value)});
  try {
    const response = await fetch('/set', {
      method: 'POST',
      headers: {'X-Kestrim-Panel': '1'},
      body: body,
      credentials: 'same-origin',
    });
    showProblem(card, response.ok ? '' : (await response.text()).trim());
    return response.ok;
  } catch (error) {
    showProblem(card, 'the server did not answer');
    return false;
  }
}

// Keeps one child per index in container, made by create(index).
function fill(container, count, create) {
  while (container.children.length > count) container.lastChild.remove();
  while (container.children.length < count) container.append(create(container.children.length));
  return Array.from(container.children);
}

function newCard(state) {
  const template = document.getElementById(state.class === 'gyroscope' ? 'gyroscope' : 'portbank');
  const element = template.content.firstElementChild.cloneNode(true);
  element.dataset.serial = String(state.serial);
  element.dataset.kind = state.class;
  const card = {type: state.type, serial: state.serial, element: element, chart: null, points: 0};
  if (state.class === 'gyroscope') setUpPlot(card, state);
  return card;
}

function setUpPlot(card, state) {
  const canvas = card.element.querySelector('canvas');
  canvas.dataset.points = '0';
  if (typeof Chart === 'undefined') {
    canvas.hidden = true;
    card.element.querySelector('.noplot').hidden = false;
    return;
  }
  const datasets = [];
  for (let axis = 0; axis < state.counts.axes; ++axis) {
    datasets.push({
      label: 'rate ' + (AXIS_NAMES[axis] || axis),
      data: [],
      borderColor: AXIS_COLOURS[axis % AXIS_COLOURS.length],
      borderWidth: 1.5,
      pointRadius: 0,
    });
  }
  card.chart = new Chart(canvas, {
    type: 'line',
    data: {datasets: datasets},
    options: {
      animation: false,
      parsing: false,
      normalized: true,
      maintainAspectRatio: false,
      scales: {
        x: {type: 'linear', min: -10, max: 0, title: {display: true, text: 'seconds'}},
        y: {title: {display: true, text: 'angular rate'}},
      },
    },
  });
}

function plot(card, state) {
  const canvas = card.element.querySelector('canvas');
  const time = Date.parse(state.time);
  card.samples = card.samples || [];
  card.samples.push({time: time, rates: state.rates.slice()});
  while (card.samples.length > 0 && card.samples[0].time < time - WINDOW_MS) card.samples.shift();
  card.points += 1;
  canvas.dataset.points = String(card.points);
  if (!card.chart) return;
  card.chart.data.datasets.forEach((dataset, axis) => {
    dataset.data = card.samples.map((s) => ({x: (s.time - time) / 1000, y: s.rates[axis]}));
  });
  card.chart.update('none');
}

function showIdentity(card, state) {
  const element = card.element;
  text(element.querySelector('.type'), state.type);
  text(element.querySelector('.serial'), '#' + state.serial);
  text(element.querySelector('.version'), 'version ' + state.version);
  const attach = element.querySelector('.attach');
  text(attach, state.attached ? 'attached' : 'detached');
  attach.classList.toggle('on', state.attached);
}

function showPortBank(card, state) {
  const element = card.element;
  fill(element.querySelector('.inputs'), state.inputs.length, (i) => {
    const lamp = make('span', 'lamp', String(i));
    lamp.dataset.input = String(i);
    return lamp;
  }).forEach((lamp, i) => {
    lamp.classList.toggle('on', state.inputs[i] === 1);
    lamp.title = 'input ' + i + (state.inputs[i] === 1 ? ' on' : ' off');
  });
  fill(element.querySelector('.outputs'), state.outputs.length, (i) => {
    const button = make('button', 'switch');
    button.type = 'button';
    button.setAttribute('role', 'switch');
    button.dataset.output = String(i);
    button.addEventListener('click', async () => {
      const on = button.getAttribute('aria-checked') === 'true';
      button.classList.add('pending');
      if (!(await requestSet(card, 'Output/' + i, on ? 0 : 1))) button.classList.remove('pending');
    });
    return button;
  }).forEach((button, i) => {
    const on = state.outputs[i] === 1;
    if (button.getAttribute('aria-checked') !== String(on)) button.classList.remove('pending');
    button.setAttribute('aria-checked', String(on));
    text(button, 'out ' + i + (on ? ' on' : ' off'));
  });
  fill(element.querySelector('.sensors'), state.sensors.length, (i) => {
    const sensor = make('span', 'sensor');
    sensor.dataset.sensor = String(i);
    return sensor;
  }).forEach((sensor, i) => text(sensor, 's' + i + ' ' + state.sensors[i]));
}

function showGyroscope(card, state) {
  const element = card.element;
  const rates = state.rates || [];
  fill(element.querySelector('.rates'), rates.length, (axis) => {
    const rate = make('span', 'rate');
    rate.dataset.axis = String(axis);
    return rate;
  }).forEach((rate, axis) =>
    text(rate, (AXIS_NAMES[axis] || axis) + ' ' + Number(rates[axis]).toFixed(3)));
  fill(element.querySelector('.triggers'), state.triggers.length, (axis) => {
    const form = make('form', 'trigger');
    const label = make('label', '', AXIS_NAMES[axis] || String(axis));
    const input = document.createElement('input');
    input.type = 'number';
    input.min = '0';
    input.step = 'any';
    input.required = true;
    input.dataset.trigger = String(axis);
    const button = make('button', '', 'set');
    button.type = 'submit';
    label.append(' ', input);
    form.append(label, button);
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      requestSet(card, 'Trigger/' + axis, input.value).then((ok) => {
        if (ok) delete input.dataset.editing;
      });
    });
    input.addEventListener('input', () => { input.dataset.editing = '1'; });
    return form;
  }).forEach((form, axis) => {
    const input = form.querySelector('input');
    input.dataset.applied = String(state.triggers[axis]);
    // What the user is typing stays until it is sent.
    if (!input.dataset.editing && document.activeElement !== input)
      input.value = String(state.triggers[axis]);
  });
  if (state.rates) plot(card, state);
}

function onBoard(state) {
  const key = boardKey(state);
  let card = cards.get(key);
  if (!card || card.element.dataset.kind !== state.class) {
    if (card) onGone(state);
    card = newCard(state);
    cards.set(key, card);
    // Cards stay in order of serial number, whatever order boards come in.
    const after = Array.from(boardsElement.children)
                      .find((other) => Number(other.dataset.serial) > state.serial);
    boardsElement.insertBefore(card.element, after || null);
  }
  showIdentity(card, state);
  // A board whose values are not known yet (it sent no state) has no arrays
  // of them: it shows none until its first report.
  const values = Object.assign({inputs: [], outputs: [], sensors: []}, state);
  if (state.class === 'gyroscope')
    showGyroscope(card, values);
  else
    showPortBank(card, values);
  document.getElementById('empty').hidden = cards.size > 0;
}

function onGone(gone) {
  const key = boardKey(gone);
  const card = cards.get(key);
  if (!card) return;
  if (card.chart) card.chart.destroy();
  card.element.remove();
  cards.delete(key);
  document.getElementById('empty').hidden = cards.size > 0;
}

function connect() {
  const link = document.getElementById('link');
  const events = new EventSource('/events');
  events.addEventListener('open', () => {
    // The stream starts again with every board's state: drop what it omits.
    for (const card of Array.from(cards.values())) onGone(card);
    link.className = 'link up';
    text(link, 'live');
  });
  events.addEventListener('error', () => {
    link.className = 'link down';
    text(link, 'reconnecting');
  });
  events.addEventListener('board', (event) => onBoard(JSON.parse(event.data)));
  events.addEventListener('gone', (event) => onGone(JSON.parse(event.data)));
}

connect();
