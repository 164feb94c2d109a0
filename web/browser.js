// The browser's side of the web build (declared in browser.h): the show's
// clock, taken from when its sound is heard; the sound itself, made by the
// audio worklet (synth_worklet.js) and watched from here; input and display
// through Emscripten's SDL; and the hooks through which the page follows the
// show.
mergeInto(LibraryManager.library, {
  $ShowClock: {
    origin: null, // performance.now() at the clock's first reading
    latest: 0, // the latest reading: the clock never goes back
    held: null, // the reading of the frame being drawn, and performance.now() as it was taken
    heldAt: 0,
    // The reading at which the sound was asked for: the tune's time is
    // counted on from it.
    tuneOrigin: null,
    // Once silent: the page's own time runs the clock on from `silentBase`
    // at performance.now() `silentFrom`.
    silentBase: 0,
    silentFrom: 0,

    pageMs: function() {
      if (ShowClock.origin === null) ShowClock.origin = performance.now();
      return performance.now() - ShowClock.origin;
    },

    read: function() {
      var now;
      if (ShowClock.tuneOrigin === null) {
        now = Math.floor(ShowClock.pageMs());
      } else if (ShowSound.silent) {
        now = ShowClock.silentBase + Math.floor(performance.now() - ShowClock.silentFrom);
      } else {
        now = ShowClock.tuneOrigin + Math.floor(ShowSound.heardFrames() * 1000 / ShowSound.RATE);
      }
      if (now > ShowClock.latest) ShowClock.latest = now;
      return ShowClock.latest;
    },
  },

  $ShowSound__deps: ['$ShowClock', '$SDL'],
  $ShowSound: {
    // The tune's rate, as the show's own code has it (web/sound.cpp): the
    // context is asked for it, so nothing resamples it on the way to a
    // device that runs at it.
    RATE: null,
    // How long the context may take to run, and the sound stand still once
    // it is heard, before the show goes on without it: as long as a desktop
    // device may take to ask for sound (see watch).
    DEADLINE_MS: 2000,
    SETUP_DEADLINE_MS: 10000,
    WATCH_MS: 250,

    context: null,
    node: null,
    closed: false,
    silent: false,
    askedAt: 0, // performance.now() when the sound was asked for
    resumedAt: null, // performance.now() when the context was let run, the synthesiser made
    began: null, // the context frame of the tune's first frame, as the worklet tells
    tuneFrames: null, // the tune's length, told with the end of its tail
    movedAt: 0, // performance.now() when the heard time last moved
    lastHeard: 0,
    timer: null,

    // The audio context's time being heard now: its output timestamp (the
    // context time that reached the ear at a moment of the page's clock)
    // moved on by performance.now(), at most two bursts of rendering, so that
    // a stalled output does not carry the clock on for long. Measured
    // against the sound as heard in Chromium, it stood within 1 ms; the
    // context's time less the latencies it states moved 25 ms with each
    // burst. Without a timestamp, that is all there is.
    heardContextTime: function() {
      var context = ShowSound.context;
      if (ShowSound.latencyMayHang) return ShowSound.heardWithoutAsking(context);
      var burst = context.baseLatency || 0;
      if (context.getOutputTimestamp) {
        var stamp = context.getOutputTimestamp();
        if (stamp.performanceTime > 0) {
          var since = Math.max(0, performance.now() - stamp.performanceTime) / 1000;
          return stamp.contextTime + Math.min(since, 2 * burst + 0.02);
        }
      }
      return context.currentTime - burst - (context.outputLatency || 0);
    },

    // Gecko (Firefox) answers outputLatency, and getOutputTimestamp, which
    // reads it, by asking its audio server across processes while it holds
    // its audio graph's lock, until it has a first answer to keep. An audio
    // callback that comes meanwhile waits for that lock, and the server, which
    // waits for the callback, never answers: the page's main thread stands
    // still for good (seen on PulseAudio in the first seconds of the sound,
    // now and then on a busy machine). So there they are never read.
    //
    // The context's time moves in bursts of rendering; what is heard is taken
    // to be one burst (the smallest step seen) behind it. Gecko brings that
    // time to the page's thread in tasks of its own, which a busy page runs
    // late and in clumps: on two loaded CPUs it stood still for 40 to 126 ms
    // while the page went on drawing, then moved on 70 to 110 ms at once, and
    // a clock that moved on by performance.now() only two bursts and 20 ms
    // past it stood up to 67 ms behind the sound heard. The sound itself
    // moves on at the page clock's pace, so the time heard is taken from the
    // freshest sight of it in the last second: the context's time less the
    // page's clock, at its highest as it moved. A stalled sound, which looks
    // the same for a while, carries the clock on at most MOVE_ON_S past the
    // context's time: the panels then stand at most that and Gecko's output
    // latency (the panels' usual lead, about 28 ms) ahead of the sound.
    //
    // A page held up (its main thread blocked 1 s) sees no time meanwhile,
    // and then, for a while, the time from before it: the clock may move on
    // past it by the time the page was away too, until that time catches up.
    latencyMayHang: false, // Gecko's, known from the user agent when the sound starts
    AWAY_S: 0.1, // longer than any frame of a page that is drawing
    LEAD_WINDOW_S: 1, // how long a sight of the time counts, besides the time away
    // Past the context's time: covers a time brought 122 ms late (less the
    // panels' usual lead and the 25 ms they may trail the sound), and keeps a
    // stalled sound's panels about 100 ms ahead of it at most.
    MOVE_ON_S: 0.075,
    seenTime: 0, // the context's time as last seen
    burst: 0, // the smallest step by which it was seen to move while the page looked
    lookedAt: 0, // performance.now() (s) when the page last asked
    away: 0, // the time the page was away since the context's time last caught up
    leads: [], // [performance.now(), context time less it] (s) as the time was seen to move

    heardWithoutAsking: function(context) {
      var time = context.currentTime;
      var now = performance.now() / 1000;
      var looking = ShowSound.lookedAt > 0 && now - ShowSound.lookedAt <= ShowSound.AWAY_S;
      if (ShowSound.lookedAt > 0 && !looking) ShowSound.away += now - ShowSound.lookedAt;
      ShowSound.lookedAt = now;
      if (time > ShowSound.seenTime) {
        // A step seen after the page was away may span several bursts: with
        // its first frames 200 to 300 ms apart, Firefox's first step seen was
        // 99 ms (its bursts were 23 ms).
        var step = time - ShowSound.seenTime;
        if (ShowSound.seenTime > 0 && looking && (ShowSound.burst === 0 || step < ShowSound.burst)) {
          ShowSound.burst = step;
        }
        ShowSound.seenTime = time;
        ShowSound.leads.push([now, time - now]);
      }
      var leads = ShowSound.leads;
      // The page's time away does not count: what it saw before is still the
      // freshest it has.
      while (leads.length > 1 && now - leads[0][0] > ShowSound.LEAD_WINDOW_S + ShowSound.away) leads.shift();
      var lead = -Infinity;
      for (var i = 0; i < leads.length; i++) lead = Math.max(lead, leads[i][1]);
      var byClock = leads.length > 0 ? now + lead : time;
      if (byClock <= time + ShowSound.MOVE_ON_S) ShowSound.away = 0;
      return Math.min(byClock, time + ShowSound.MOVE_ON_S + ShowSound.away) - ShowSound.burst;
    },

    // Frames of the tune heard so far: none until the worklet has said where
    // the tune began.
    heardFrames: function() {
      if (ShowSound.began === null || !ShowSound.context) return 0;
      var frames = Math.floor(ShowSound.heardContextTime() * ShowSound.RATE) - ShowSound.began;
      return Math.max(0, frames);
    },

    start: function(rate) {
      ShowSound.RATE = rate;
      ShowSound.latencyMayHang = /\bGecko\/\d/.test(navigator.userAgent);
      ShowClock.tuneOrigin = ShowClock.read();
      ShowSound.askedAt = performance.now();
      ShowSound.movedAt = ShowSound.askedAt;
      var Context = window.AudioContext;
      if (!Context || !window.AudioWorkletNode) {
        ShowSound.giveUp('this browser has no audio worklet to play it');
        return false;
      }
      try {
        ShowSound.context = new Context({sampleRate: ShowSound.RATE, latencyHint: 'playback'});
      } catch (error) {
        ShowSound.giveUp('the browser would not make an audio context (' + error.message + ')');
        return false;
      }
      var context = ShowSound.context;
      // Held until the synthesiser is made. A context that runs meanwhile asks
      // the worklet's thread for sound while that thread loads the module and
      // makes the processor; Chromium plays silence for what is missing and
      // counts those frames as played, so its output timestamp stood as far
      // ahead of the sound heard as the making took (65 ms to 3 s on a
      // loaded machine, for the whole play). The click has let the page play
      // sound, so the resume after it is let through.
      context.suspend().catch(function() {});
      context.audioWorklet.addModule(Module['workletURL']).then(function() {
        if (ShowSound.closed || ShowSound.silent) return;
        var node = new AudioWorkletNode(context, 'show-synth', {
          numberOfInputs: 0, numberOfOutputs: 1, outputChannelCount: [2],
          processorOptions: {module: Module['synthModule']},
        });
        node.port.onmessage = ShowSound.told;
        node.onprocessorerror = function() { ShowSound.giveUp('the synthesiser failed'); };
        node.connect(context.destination);
        ShowSound.node = node;
      }).catch(function(error) {
        ShowSound.giveUp('the audio worklet could not be made (' + error.message + ')');
      });
      ShowSound.timer = setInterval(ShowSound.watch, ShowSound.WATCH_MS);
      return true;
    },

    told: function(message) {
      var data = message.data;
      if ('ready' in data && !ShowSound.closed && !ShowSound.silent) {
        ShowSound.resumedAt = performance.now();
        ShowSound.context.resume().catch(function() {});
      }
      if ('began' in data) ShowSound.began = data.began;
      if ('tail' in data) {
        ShowSound.tuneFrames = data.tuneFrames;
        ShowSound.endWhenHeard();
      }
    },

    // The tail has been rendered; the show ends once the tune has been heard
    // to its last frame. From timers and messages, not frames: a hidden
    // page is given no frames.
    endWhenHeard: function() {
      if (ShowSound.closed || ShowSound.silent) return;
      var left = ShowSound.tuneFrames - ShowSound.heardFrames();
      if (left <= 0) {
        Module['_sound_played_out']();
        return;
      }
      setTimeout(ShowSound.endWhenHeard, Math.ceil(left * 1000 / ShowSound.RATE) + 1);
    },

    // Gives up on a sound whose context has not begun to run DEADLINE_MS
    // after it was asked for (suspended, no device, sound refused), that has
    // not been heard SETUP_DEADLINE_MS after (a context that runs and a
    // worklet never made, a far longer wait, as a loaded machine may take
    // seconds to make it), or whose heard time has stood still DEADLINE_MS.
    // On a timer of its own, which a blocked or hidden page runs late, never
    // early: the sound moves on meanwhile on its own thread.
    watch: function() {
      if (ShowSound.closed || ShowSound.silent) return;
      var now = performance.now();
      var heard = ShowSound.heardFrames();
      if (heard > ShowSound.lastHeard) {
        ShowSound.lastHeard = heard;
        ShowSound.movedAt = now;
      }
      var context = ShowSound.context;
      var running = context && context.state === 'running' && context.currentTime > 0;
      var waited = now - ShowSound.askedAt;
      if (heard === 0) {
        var resumed = ShowSound.resumedAt !== null ? now - ShowSound.resumedAt : 0;
        if (!running && resumed > ShowSound.DEADLINE_MS) {
          ShowSound.giveUp('the browser did not let the sound start (no sound device, or ' +
              'sound not allowed to play)');
        } else if (waited > ShowSound.SETUP_DEADLINE_MS) {
          ShowSound.giveUp('the sound did not start');
        }
        return;
      }
      var playedOut = ShowSound.tuneFrames !== null && heard >= ShowSound.tuneFrames;
      if (!playedOut && now - ShowSound.movedAt > ShowSound.DEADLINE_MS) {
        ShowSound.giveUp('the sound stopped');
      }
    },

    // From here the show is silent on the page's own clock: from the moment
    // the sound was asked for when none was heard, else from where it stood.
    giveUp: function(reason) {
      if (ShowSound.silent || ShowSound.closed) return;
      ShowSound.silent = true;
      if (ShowSound.lastHeard === 0) {
        ShowClock.silentBase = ShowClock.tuneOrigin;
        ShowClock.silentFrom = ShowSound.askedAt;
      } else {
        ShowClock.silentBase = ShowClock.latest;
        ShowClock.silentFrom = performance.now();
      }
      ShowSound.silence();
      if (Module['onSoundSilent']) Module['onSoundSilent'](reason);
    },

    silence: function() {
      if (ShowSound.timer !== null) clearInterval(ShowSound.timer);
      ShowSound.timer = null;
      if (ShowSound.context) {
        ShowSound.context.close().catch(function() {});
        if (Module['onSoundClosed']) Module['onSoundClosed'](ShowSound.context);
      }
    },
  },

  browser_ticks__deps: ['$ShowClock'],
  browser_ticks: function() {
    return (ShowClock.held !== null ? ShowClock.held : ShowClock.read()) >>> 0;
  },

  browser_begin_frame__deps: ['$ShowClock'],
  browser_begin_frame: function() {
    ShowClock.held = ShowClock.read();
    ShowClock.heldAt = performance.now();
  },

  browser_end_frame__deps: ['$ShowClock'],
  browser_end_frame: function() {
    ShowClock.held = null;
  },

  browser_start_sound__deps: ['$ShowSound'],
  browser_start_sound: function(rate) {
    return ShowSound.start(rate) ? 1 : 0;
  },

  browser_sound_silent__deps: ['$ShowSound'],
  browser_sound_silent: function() {
    return ShowSound.silent ? 1 : 0;
  },

  browser_close_sound__deps: ['$ShowSound', '$SDL'],
  browser_close_sound: function() {
    if (!ShowSound.closed) {
      ShowSound.closed = true;
      ShowSound.silence();
    }
    // The listeners Emscripten's SDL_Init added: once the show is over, keys
    // belong to the page again.
    var keys = Module['keyboardListeningElement'] || document;
    ['keydown', 'keyup', 'keypress'].forEach(function(type) {
      keys.removeEventListener(type, SDL.receiveEvent);
    });
    window.removeEventListener('focus', SDL.receiveEvent);
    window.removeEventListener('blur', SDL.receiveEvent);
    document.removeEventListener('visibilitychange', SDL.receiveEvent);
    window.removeEventListener('unload', SDL.receiveEvent);
  },

  // Emscripten's SDL_OPENGL, which its SDL_SetVideoMode takes.
  browser_open_display__deps: ['SDL_SetVideoMode'],
  browser_open_display: function(width, height, depth) {
    return _SDL_SetVideoMode(width, height, depth, 0x04000000);
  },

  // Emscripten's SDL queues the page's events as they come; the show tells
  // apart a key, a quit request (the page unloaded) and anything else.
  browser_next_input__deps: ['$SDL'],
  browser_next_input: function() {
    if (!SDL.events || SDL.events.length === 0) return 0;
    var event = SDL.events.shift();
    if (event.type === 'keydown') return 1;
    if (event.type === 'unload') return 2;
    return 3;
  },

  browser_frame_presented: function(elapsed) {
    if (Module['onShowFrame']) Module['onShowFrame'](elapsed >>> 0, ShowClock.heldAt);
  },

  browser_show_ended: function(byKey) {
    if (Module['onShowEnd']) Module['onShowEnd'](byKey != 0);
  },
});
