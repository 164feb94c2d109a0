// The browser's side of the web build (declared in browser.h): the show's
// clock, taken from when its sound is heard; a short queue of sound; the
// end of the sound; and the hooks through which the page follows the show.
mergeInto(LibraryManager.library, {
  $ShowClock__deps: ['$SDL'],
  $ShowClock: {
    // Emscripten's SDL keeps five buffers of 8192 frames queued, about a
    // second ahead of what is heard. The clock below follows what is heard
    // whatever the queue holds, so the queue need only outlast a stall of
    // the main thread, where the callback runs beside the drawing: with two,
    // Emscripten tops it up to 420 to 610 ms ahead (its 50 ms of scheduling
    // delay included), which rides out stalls of about a quarter second.
    QUEUED_BUFFERS: 2,

    origin: null, // performance.now() at the clock's first reading
    latest: 0, // the latest reading: the clock never goes back
    held: null, // the reading of the frame being drawn
    // The reading at which the first buffer was queued; the tune's time is
    // counted on from it.
    tuneOrigin: null,
    // Every queued buffer not yet wholly heard but the latest one: the
    // audio context's time at which it starts and the tune frame it starts
    // with.
    buffers: [],
    framesQueued: 0,
    heard: 0, // frames heard at the latest look, kept once the sound is closed
    rate: 0,
    bufferFrames: 0,

    // The audio context's time being heard now: its time rendered, less the
    // latencies it states between rendering and the ear. That moves only
    // once per rendering quantum (baseLatency), so its output timestamp,
    // moved on by performance.now(), smooths it within one quantum, and no
    // further when rendering stalls.
    heardContextTime: function() {
      var context = SDL.audioContext;
      var quantum = context.baseLatency || 0;
      var heard = context.currentTime - quantum - (context.outputLatency || 0);
      if (context.getOutputTimestamp) {
        var stamp = context.getOutputTimestamp();
        if (stamp.performanceTime > 0) {
          var moved = stamp.contextTime + (performance.now() - stamp.performanceTime) / 1000;
          heard = Math.max(heard, Math.min(moved, heard + quantum));
        }
      }
      return heard;
    },

    // Frames of the tune heard so far. A gap between two buffers, when the
    // queue ran dry, holds the count still, as the sound is.
    heardFrames: function() {
      var buffers = ShowClock.buffers;
      if (buffers.length == 0 || !SDL.audioContext) return ShowClock.heard;
      var heard = ShowClock.heardContextTime();
      while (buffers.length > 1 && buffers[1].start <= heard) buffers.shift();
      var playing = buffers[0];
      var into = Math.floor((heard - playing.start) * ShowClock.rate);
      ShowClock.heard = playing.frame + Math.max(0, Math.min(ShowClock.bufferFrames, into));
      return ShowClock.heard;
    },

    read: function() {
      var now;
      if (ShowClock.tuneOrigin === null) {
        if (ShowClock.origin === null) ShowClock.origin = performance.now();
        now = Math.floor(performance.now() - ShowClock.origin);
      } else {
        now = ShowClock.tuneOrigin + Math.floor(ShowClock.heardFrames() * 1000 / ShowClock.rate);
      }
      if (now > ShowClock.latest) ShowClock.latest = now;
      return ShowClock.latest;
    },
  },

  browser_ticks__deps: ['$ShowClock'],
  browser_ticks: function() {
    return (ShowClock.held !== null ? ShowClock.held : ShowClock.read()) >>> 0;
  },

  browser_begin_frame__deps: ['$ShowClock'],
  browser_begin_frame: function() {
    ShowClock.held = ShowClock.read();
  },

  browser_end_frame__deps: ['$ShowClock'],
  browser_end_frame: function() {
    ShowClock.held = null;
  },

  browser_heard_frames__deps: ['$ShowClock'],
  browser_heard_frames: function() {
    return ShowClock.heardFrames();
  },

  browser_before_open_audio__deps: ['$ShowClock'],
  browser_before_open_audio: function() {
    Module['SDL_numSimultaneouslyQueuedBuffers'] = ShowClock.QUEUED_BUFFERS;
  },

  // Emscripten's SDL schedules each buffer it is given right after the one
  // before, or 50 ms from now when the queue ran dry; its start time is
  // known the moment it is queued.
  browser_audio_opened__deps: ['$ShowClock'],
  browser_audio_opened: function() {
    var audio = SDL.audio;
    ShowClock.rate = audio.freq;
    ShowClock.bufferFrames = audio.samples;
    var queue = audio.pushAudio;
    audio.pushAudio = function(pointer, bytes) {
      var before = audio.nextPlayTime;
      queue(pointer, bytes);
      if (audio.nextPlayTime === before) return; // paused, or refused
      // The show took its start time in the callback that filled this
      // buffer, with the reading just taken: from here the clock counts
      // what is heard.
      if (ShowClock.tuneOrigin === null) ShowClock.tuneOrigin = ShowClock.latest;
      ShowClock.buffers.push({
        start: audio.nextPlayTime - audio.bufferDurationSecs,
        frame: ShowClock.framesQueued,
      });
      ShowClock.framesQueued += audio.samples;
    };
  },

  browser_fill_audio_queue__deps: ['$SDL'],
  browser_fill_audio_queue: function() {
    if (SDL.audio) SDL.audio.queueNewAudioData();
  },

  browser_close_audio__deps: ['$SDL', 'SDL_CloseAudio'],
  browser_close_audio: function() {
    _SDL_CloseAudio();
    // Closing the device leaves what Emscripten queued playing; closing the
    // context silences it now, as the desktop's SDL_Quit does.
    if (SDL.audioContext) {
      SDL.audioContext.close();
      SDL.audioContext = null;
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

  browser_frame_presented: function(elapsed) {
    if (Module['onShowFrame']) Module['onShowFrame'](elapsed >>> 0);
  },

  browser_show_ended: function(byKey) {
    if (Module['onShowEnd']) Module['onShowEnd'](byKey != 0);
  },
});
