// The show's sound, made on the browser's audio rendering thread: an
// AudioWorkletProcessor that runs synth.wasm (web/synth.cpp), the show's own
// music code, quantum by quantum. The page compiles the module and hands it
// over in processorOptions; it is instantiated here, synchronously, so no
// shared memory and no cross-origin isolation are needed.
//
// It tells the page, over its port, three things only: that it is made, the
// context frame at which the tune's first frame is rendered, and the frame
// at which the silence after the tune (tail) has been rendered.
'use strict';

// What synth.wasm imports: only the C library's way out when memory runs
// out, which never happens to it; any import fails loudly.
function refusingImports(module) {
  const imports = {};
  for (const {module: from, name} of WebAssembly.Module.imports(module)) {
    imports[from] = imports[from] || {};
    imports[from][name] = () => {
      throw new Error(`synth.wasm called ${from}.${name}, which the worklet does not give`);
    };
  }
  return imports;
}

class ShowSynth extends AudioWorkletProcessor {
  constructor(options) {
    super();
    const instance = new WebAssembly.Instance(options.processorOptions.module,
        refusingImports(options.processorOptions.module));
    this.synth = instance.exports;
    this.memory = instance.exports.memory;
    // A WebAssembly reactor's start-up (its static data), then the show's.
    if (this.synth._initialize) this.synth._initialize();
    this.synth.synth_start();
    this.began = false;
    this.tailTold = false;
    // Made: the page lets the context run from here.
    this.port.postMessage({ready: true});
  }

  process(inputs, outputs) {
    const output = outputs[0];
    const frames = output[0].length;
    if (!this.began) {
      this.began = true;
      this.port.postMessage({began: currentFrame});
    }
    this.synth.synth_render(frames);
    // A view made anew each time: memory that grew would leave an old one
    // empty.
    const samples = new Int16Array(this.memory.buffer, this.synth.synth_quantum(), frames * 2);
    const left = output[0];
    const right = output.length > 1 ? output[1] : null;
    for (let i = 0; i < frames; i++) {
      left[i] = samples[2 * i] / 32768;
      if (right) right[i] = samples[2 * i + 1] / 32768;
    }
    if (!this.tailTold && this.synth.synth_tail_written()) {
      this.tailTold = true;
      this.port.postMessage({tail: currentFrame + frames, tuneFrames: this.synth.synth_tune_frames()});
    }
    return true;
  }
}

registerProcessor('show-synth', ShowSynth);
