// The page around the show. Each play is a fresh instance of the program on
// a fresh canvas, made while the page waits for its click, because the
// show's state only ever runs forward, as on the desktop, where each play is
// a new process. The click starts the instance at once, inside the gesture,
// so that the browser lets its sound play.
//
// window.showPage.state is what the page knows of the show; the browser
// tests and the figures read it.
'use strict';

window.showPage = (() => {
  const prompt = document.getElementById('prompt');
  const RECENT_FRAMES = 600;
  const state = {
    phase: 'loading', // then 'ready', 'playing', 'ended', again 'playing'…; or 'failed'
    plays: 0,
    frames: 0, // presented in this play
    ticks: null, // the step clock's reading for the latest frame: ms since the sound began
    recent: [], // [ticks, performance.now()] of the latest frames
    endedBy: null, // 'key' or 'tune'
    failure: null,
    times: {ready: null, clicked: null, started: null, firstFrame: null, ended: null}, // performance.now()
  };
  let waiting = null; // {module, canvas}: the next play, made and not started
  let onScreen = null; // the canvas on the page
  let clickedEarly = false; // a click that came while the next play was being made

  function say(text) {
    prompt.textContent = text;
    prompt.hidden = text === '';
  }

  function fail(reason) {
    if (state.phase === 'failed') return;
    state.phase = 'failed';
    state.failure = String(reason);
    document.body.classList.remove('playing');
    say('The show cannot run in this browser: ' + state.failure);
  }

  function frame(ticks) {
    const now = performance.now();
    if (state.frames === 0) state.times.firstFrame = now;
    state.frames += 1;
    state.ticks = ticks;
    state.recent.push([ticks, now]);
    if (state.recent.length > RECENT_FRAMES) state.recent.shift();
  }

  function ended(byKey) {
    state.times.ended = performance.now();
    state.phase = 'ended';
    state.endedBy = byKey ? 'key' : 'tune';
    document.body.classList.remove('playing');
    say('play again');
    prepare();
  }

  function prepare() {
    const canvas = document.createElement('canvas');
    canvas.width = 640;
    canvas.height = 480;
    createShow({
      canvas: canvas,
      onShowFrame: frame,
      onShowEnd: ended,
      // The show writes to stderr only when it cannot run, and begins its
      // line with "show:". Emscripten's emulation of OpenGL announces itself
      // there too, which is no failure.
      printErr: (line) => {
        if (line.startsWith('show:')) {
          console.error(line);
          fail(line);
        } else {
          console.warn(line);
        }
      },
      onAbort: (reason) => fail(reason),
    }).then((module) => {
      waiting = {module: module, canvas: canvas};
      if (state.phase === 'loading') {
        state.phase = 'ready';
        state.times.ready = performance.now();
        say('click to start');
      }
      if (clickedEarly) start();
    }, fail);
  }

  function start() {
    clickedEarly = false;
    const play = waiting;
    waiting = null;
    if (onScreen) onScreen.remove();
    document.body.appendChild(play.canvas);
    onScreen = play.canvas;
    Object.assign(state, {phase: 'playing', frames: 0, ticks: null, recent: [], endedBy: null});
    state.plays += 1;
    document.body.classList.add('playing');
    say('');
    try {
      play.module._start_show();
      state.times.started = performance.now();
    } catch (error) {
      fail(error);
    }
  }

  // A click anywhere; it is not a key, so it never ends a show.
  document.addEventListener('click', () => {
    if (state.phase !== 'ready' && state.phase !== 'ended') return;
    state.times.clicked = performance.now();
    if (waiting) {
      start();
    } else {
      clickedEarly = true;
      say('loading…');
    }
  });

  return {
    state: state,
    loaded: prepare,
    failed: fail,
  };
})();
