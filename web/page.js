// The page around the show. Each play is a fresh instance of the program on
// a fresh canvas, made while the page waits for its click, because the
// show's state only ever runs forward, as on the desktop, where each play is
// a new process. The click starts the instance at once, inside the gesture,
// so that the browser lets its sound play.
//
// The sound is made by the audio worklet (synth_worklet.js) from synth.wasm,
// which the page compiles once, as it loads, and hands to every play.
//
// window.showPage.state is what the page knows of the show; the browser
// tests and the figures read it.
'use strict';

window.showPage = (() => {
  const prompt = document.getElementById('prompt');
  const notice = document.getElementById('notice');
  const RECENT_FRAMES = 600;
  const state = {
    phase: 'loading', // then 'ready', 'playing', 'ended', again 'playing'…; or 'failed'
    plays: 0,
    frames: 0, // presented in this play
    ticks: null, // the step clock's reading for the latest frame: ms since the sound began
    recent: [], // the latest frames' [ticks, performance.now() as that reading was taken]
    endedBy: null, // 'key' or 'tune'
    failure: null,
    silent: null, // why the play went on without sound, if it did
    times: {ready: null, clicked: null, started: null, firstFrame: null, ended: null}, // performance.now()
  };
  let waiting = null; // {module, canvas}: the next play, made and not started
  let onScreen = null; // the canvas on the page
  let clickedEarly = false; // a click that came while the next play was being made
  let synth = null; // the compiled synth.wasm

  function say(text) {
    prompt.textContent = text;
    prompt.hidden = text === '';
  }

  function tell(text) {
    notice.textContent = text;
    notice.hidden = text === '';
  }

  function fail(reason) {
    if (state.phase === 'failed') return;
    state.phase = 'failed';
    state.failure = String(reason);
    document.body.classList.remove('playing');
    say('The show cannot run in this browser: ' + state.failure);
  }

  function frame(ticks, readAt) {
    if (state.frames === 0) state.times.firstFrame = performance.now();
    state.frames += 1;
    state.ticks = ticks;
    state.recent.push([ticks, readAt]);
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
    // In the document, hidden, before the program sees it. Emscripten's SDL
    // takes the canvas for fullscreen when the document's fullscreen element
    // is the canvas's parent; WebKit's (webkitCurrentFullScreenElement) is
    // null, as is a parent of a canvas not yet in the document, and the
    // program then styled it to the screen's size (960x720 on a 1280x720
    // screen) whatever the window.
    canvas.hidden = true;
    document.body.appendChild(canvas);
    createShow({
      canvas: canvas,
      synthModule: synth,
      workletURL: 'synth_worklet.js',
      onShowFrame: frame,
      onShowEnd: ended,
      onSoundSilent: (reason) => {
        state.silent = reason;
        tell(`No sound: ${reason}. The show goes on silent.`);
      },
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
    play.canvas.hidden = false;
    onScreen = play.canvas;
    Object.assign(state, {phase: 'playing', frames: 0, ticks: null, recent: [], endedBy: null,
      silent: null});
    tell('');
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

  // What the show needs of the browser, said in words rather than met as a
  // script error halfway through.
  function lacking() {
    if (typeof WebAssembly !== 'object') return 'this browser has no WebAssembly, which the show runs on';
    const probe = document.createElement('canvas');
    if (!probe.getContext('webgl')) {
      return 'this browser gives the page no WebGL, which the show draws with (it may be turned ' +
          'off, or find no graphics it can use)';
    }
    if (!window.AudioContext || !window.AudioWorkletNode) {
      return 'this browser has no audio worklet, which the show makes its sound with (browsers ' +
          'have them since 2020, on pages served from this computer or over https)';
    }
    return null;
  }

  // The synthesiser is compiled here, on the page, once: a worklet cannot
  // fetch, and a compiled module can be handed to it.
  function loaded() {
    const missing = lacking();
    if (missing) {
      fail(missing);
      return;
    }
    fetch('synth.wasm')
        .then((response) => {
          if (!response.ok) throw new Error(`synth.wasm: HTTP ${response.status}`);
          return response.arrayBuffer();
        })
        .then((bytes) => WebAssembly.compile(bytes))
        .then((module) => {
          synth = module;
          prepare();
        }, (error) => fail(`its synthesiser did not load (${error.message})`));
  }

  return {
    state: state,
    loaded: loaded,
    failed: fail,
  };
})();
