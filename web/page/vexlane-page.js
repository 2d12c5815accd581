// The browser viewer's page: asks for the token (or takes it from the URL
// fragment, then drops it from the address), lists the sessions the token
// opens, and shows each chosen session in a canvas. The decoding is the
// reference client's, in the WebAssembly module (vexlane.js); this file only
// moves bytes between the browser's WebSocket and the module, paints the
// screen the module renders and sends the keyboard and mouse.
'use strict';

(() => {
  const STORE_ROOT = '/vexlane-store';
  const STORE_BYTES = 4 * 1024 * 1024;
  const RECONNECT_MS = [500, 1000, 2000, 4000, 8000];
  const REFUSE_AUTH = 1;

  const $ = (id) => document.getElementById(id);
  const state = { token: '', options: {}, viewers: new Map(), module: null, storeReady: null };
  // What tests and scripts can read: per session its state and counters.
  window.vexlane = { state, viewers: state.viewers };

  function setStatus(text, isError) {
    const p = $('status');
    p.textContent = text;
    p.className = isError ? 'error' : 'status';
  }

  // The fragment: token=..., session=NAME (repeatable), colours=16|256,
  // size=WxH, store=0. The token is dropped from the address at once, so the
  // history keeps no URL with it.
  function readFragment() {
    const params = new URLSearchParams(location.hash.slice(1));
    const o = {
      token: params.get('token') || '',
      sessions: params.getAll('session'),
      // 0: the session's own.
      colours: { '16': 16, '256': 256 }[params.get('colours')] || 0,
      size: /^\d+x\d+$/.test(params.get('size') || '') ? params.get('size') : '0x0',
      store: params.get('store') !== '0',
    };
    if (params.has('token')) {
      params.delete('token');
      const rest = params.toString();
      history.replaceState(null, '', location.pathname + (rest ? '#' + rest : ''));
    }
    return o;
  }

  function socketUrl(path) {
    return (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + path;
  }

  // The module's functions, wrapped once.
  function wrap(M) {
    const f = (name, ret, args) => M.cwrap(name, ret, args);
    return {
      M,
      open: f('vxw_open', 'number', ['string', 'string', 'number', 'number', 'number', 'number', 'string', 'number']),
      close: f('vxw_close', null, ['number']),
      receive: f('vxw_receive', 'number', ['number', 'number', 'number']),
      outSize: f('vxw_out_size', 'number', ['number']),
      outData: f('vxw_out_data', 'number', ['number']),
      outPop: f('vxw_out_pop', null, ['number']),
      pointerMove: f('vxw_pointer_move', null, ['number', 'number', 'number']),
      key: f('vxw_key', null, ['number', 'number', 'number']),
      button: f('vxw_button', null, ['number', 'number', 'number', 'number', 'number']),
      error: f('vxw_error', 'string', ['number']),
      refusal: f('vxw_refusal', 'number', ['number']),
      sessions: f('vxw_sessions', 'string', ['number']),
      decoded: f('vxw_decoded', 'number', ['number']),
      wire: f('vxw_wire', 'number', ['number']),
      width: f('vxw_width', 'number', ['number']),
      height: f('vxw_height', 'number', ['number']),
      render: f('vxw_render', 'number', ['number']),
      palette: f('vxw_palette', 'number', ['number']),
      pointerImage: f('vxw_pointer_image', 'number', ['number']),
      hotX: f('vxw_pointer_hot_x', 'number', ['number']),
      hotY: f('vxw_pointer_hot_y', 'number', ['number']),
      benchDecode: f('vxw_bench_decode', 'number', ['number', 'number', 'number']),
    };
  }

  // Bytes into the module's memory for one call.
  function withBytes(vx, bytes, fn) {
    const ptr = vx.M._malloc(Math.max(1, bytes.length));
    vx.M.HEAPU8.set(bytes, ptr);
    try {
      return fn(ptr, bytes.length);
    } finally {
      vx.M._free(ptr);
    }
  }

  // The persistent store: the module's folder backed by IndexedDB.
  function syncStore(populate) {
    const FS = state.module.M.FS;
    return new Promise((resolve) => FS.syncfs(populate, (err) => resolve(!err)));
  }
  async function openStore() {
    const FS = state.module.M.FS;
    try {
      FS.mkdir(STORE_ROOT);
      FS.mount(state.module.M.IDBFS, {}, STORE_ROOT);
      return await syncStore(true);
    } catch (e) {
      return false;
    }
  }
  let flushTimer = 0;
  let flushing = Promise.resolve(true);
  function flushStoreSoon() {
    clearTimeout(flushTimer);
    flushTimer = setTimeout(flushStore, 1000);
  }
  function flushStore() {
    clearTimeout(flushTimer);
    flushing = flushing.then(() => (state.storeReady ? syncStore(false) : true));
    return flushing;
  }
  window.vexlane.flushStore = flushStore;
  window.vexlane.storeFiles = (name) => {
    try {
      return state.module.M.FS.readdir(STORE_ROOT + '/' + name).filter((f) => f.endsWith('.vxd')).length;
    } catch (e) {
      return 0;
    }
  };

  // X keysyms of the keys that do not type a character.
  const KEYSYMS = {
    Backspace: 0xff08, Tab: 0xff09, Enter: 0xff0d, Escape: 0xff1b, Delete: 0xffff, Home: 0xff50,
    ArrowLeft: 0xff51, ArrowUp: 0xff52, ArrowRight: 0xff53, ArrowDown: 0xff54, PageUp: 0xff55,
    PageDown: 0xff56, End: 0xff57, Insert: 0xff63, ShiftLeft: 0xffe1, ShiftRight: 0xffe2,
    ControlLeft: 0xffe3, ControlRight: 0xffe4, CapsLock: 0xffe5, AltLeft: 0xffe9, AltRight: 0xffea,
    MetaLeft: 0xffeb, MetaRight: 0xffec,
  };
  function keysymOf(e) {
    if (KEYSYMS[e.code] !== undefined && (e.key.length !== 1 || e.code.startsWith('Shift'))) return KEYSYMS[e.code];
    if (KEYSYMS[e.key] !== undefined) return KEYSYMS[e.key];
    const f = /^F(\d{1,2})$/.exec(e.key);
    if (f && +f[1] >= 1 && +f[1] <= 12) return 0xffbe + (+f[1] - 1);
    if ([...e.key].length === 1) {
      const cp = e.key.codePointAt(0);
      return (cp >= 0x20 && cp <= 0x7e) || (cp >= 0xa0 && cp <= 0xff) ? cp : 0x01000000 + cp;
    }
    return 0;
  }

  // One session in one canvas, reconnecting while the host lets it.
  class SessionView {
    constructor(name) {
      this.name = name;
      this.status = 'connecting';
      this.error = '';
      this.refusal = 0;
      this.sceneEnded = false;
      this.connections = 0;
      this.decoded = 0;
      this.wire = 0;
      this.handle = 0;
      this.tries = 0;
      this.dirty = false;
      this.cursorKey = '';
      this.keys = new Map();
      this.moved = null;
      const box = document.createElement('div');
      box.className = 'screen';
      this.label = document.createElement('div');
      this.canvas = document.createElement('canvas');
      this.canvas.tabIndex = 0;
      this.canvas.dataset.session = name;
      const [w, h] = state.options.size.split('x').map(Number);
      this.canvas.width = w || 640;
      this.canvas.height = h || 480;
      box.append(this.label, this.canvas);
      $('screens').append(box);
      this.ctx = this.canvas.getContext('2d');
      this.bindInput();
      this.connect();
    }

    setStatus(s) {
      this.status = s;
      this.label.textContent = this.name + ': ' + s + (this.error ? ' (' + this.error + ')' : '');
      this.label.className = this.error ? 'error' : 'status';
    }

    connect() {
      const vx = state.module;
      const [w, h] = state.options.size.split('x').map(Number);
      // Relative to the module's working folder, the root: the store makes
      // its folders below it.
      const storeDir = state.storeReady ? STORE_ROOT.slice(1) + '/' + this.name : '';
      this.handle = vx.open(state.token, this.name, state.options.colours, w, h, 1, storeDir, STORE_BYTES);
      this.sceneEnded = false;
      this.error = '';
      this.setStatus('connecting');
      const ws = new WebSocket(socketUrl('/session/' + encodeURIComponent(this.name)));
      ws.binaryType = 'arraybuffer';
      this.ws = ws;
      ws.onopen = () => this.flushOut();
      ws.onmessage = (ev) => this.onBytes(new Uint8Array(ev.data));
      ws.onclose = () => this.onClosed();
      ws.onerror = () => {};
    }

    flushOut() {
      const vx = state.module;
      for (let n = vx.outSize(this.handle); n >= 0; n = vx.outSize(this.handle)) {
        const p = vx.outData(this.handle);
        const frame = vx.M.HEAPU8.slice(p, p + n);
        vx.outPop(this.handle);
        if (this.ws && this.ws.readyState === WebSocket.OPEN) this.ws.send(frame);
      }
    }

    onBytes(bytes) {
      const vx = state.module;
      const ev = withBytes(vx, bytes, (p, n) => vx.receive(this.handle, p, n));
      this.decoded = vx.decoded(this.handle);
      this.wire = vx.wire(this.handle);
      if (ev & 1) {
        this.tries = 0;
        this.connections++;
        this.setStatus('connected');
      }
      if (ev & 4) {
        this.dirty = true;
        if (state.storeReady) flushStoreSoon();
      }
      if (ev & 8) this.sceneEnded = true;
      if (ev & 16) this.sceneEnded = false;
      if (ev & 2) {
        this.refusal = vx.refusal(this.handle);
        this.error = vx.error(this.handle);
      } else if (ev & 128) {
        this.error = vx.error(this.handle);
      }
      this.flushOut();
      if (ev & (2 | 64 | 128)) this.ws.close();
      if (this.dirty) requestAnimationFrame(() => this.paint());
    }

    onClosed() {
      this.ws = null;
      if (this.handle) {
        if (!this.error && !this.refusal) this.error = state.module.error(this.handle);
        state.module.close(this.handle);
        this.handle = 0;
      }
      if (state.storeReady) flushStore();
      // A refused viewer stays refused; a lost connection comes back.
      if (this.refusal) {
        this.setStatus(this.refusal === REFUSE_AUTH ? 'refused: wrong token' : 'refused');
        return;
      }
      const wait = RECONNECT_MS[Math.min(this.tries++, RECONNECT_MS.length - 1)];
      this.setStatus('disconnected, again in ' + wait + ' ms');
      this.timer = setTimeout(() => this.connect(), wait);
    }

    // Drops the connection as a lost link would (for tests and users).
    drop() {
      if (this.ws) this.ws.close();
    }

    paint() {
      if (!this.dirty || !this.handle) return;
      this.dirty = false;
      const vx = state.module;
      const w = vx.width(this.handle), h = vx.height(this.handle);
      const p = vx.render(this.handle);
      if (!p || !w || !h) return;
      if (this.canvas.width !== w || this.canvas.height !== h) {
        this.canvas.width = w;
        this.canvas.height = h;
      }
      const img = this.ctx.createImageData(w, h);
      img.data.set(vx.M.HEAPU8.subarray(p, p + w * h * 4));
      this.ctx.putImageData(img, 0, 0);
      this.paintCursor();
    }

    // The pointer shape the client holds, as the canvas's cursor.
    paintCursor() {
      const vx = state.module;
      const p = vx.pointerImage(this.handle);
      if (!p) {
        if (this.cursorKey !== 'none') this.canvas.style.cursor = 'none';
        this.cursorKey = 'none';
        return;
      }
      const px = vx.M.HEAPU8.slice(p, p + 32 * 32 * 4);
      const hx = Math.min(31, Math.max(0, vx.hotX(this.handle)));
      const hy = Math.min(31, Math.max(0, vx.hotY(this.handle)));
      const key = hx + ',' + hy + ',' + px.join(',');
      if (key === this.cursorKey) return;
      this.cursorKey = key;
      const c = document.createElement('canvas');
      c.width = c.height = 32;
      c.getContext('2d').putImageData(new ImageData(new Uint8ClampedArray(px.buffer), 32, 32), 0, 0);
      this.canvas.style.cursor = 'url(' + c.toDataURL('image/png') + ') ' + hx + ' ' + hy + ', auto';
    }

    // Screen pixels under a mouse event.
    at(e) {
      const r = this.canvas.getBoundingClientRect();
      const x = Math.floor(((e.clientX - r.left) * this.canvas.width) / r.width);
      const y = Math.floor(((e.clientY - r.top) * this.canvas.height) / r.height);
      return [Math.min(this.canvas.width - 1, Math.max(0, x)), Math.min(this.canvas.height - 1, Math.max(0, y))];
    }

    bindInput() {
      const c = this.canvas;
      const vx = () => state.module;
      const live = () => this.handle && this.status === 'connected';
      c.addEventListener('mousemove', (e) => {
        if (!live()) return;
        const first = this.moved === null;
        this.moved = this.at(e);
        if (first) requestAnimationFrame(() => {
          if (this.moved && live()) vx().pointerMove(this.handle, this.moved[0], this.moved[1]);
          this.moved = null;
          if (live()) this.flushOut();
        });
      });
      const button = (e, pressed) => {
        if (!live() || e.button > 2) return;
        e.preventDefault();
        if (pressed) c.focus();
        const [x, y] = this.at(e);
        vx().pointerMove(this.handle, x, y);
        vx().button(this.handle, [1, 2, 3][e.button], pressed ? 1 : 0, x, y);
        this.flushOut();
      };
      c.addEventListener('mousedown', (e) => button(e, true));
      c.addEventListener('mouseup', (e) => button(e, false));
      c.addEventListener('contextmenu', (e) => e.preventDefault());
      c.addEventListener('wheel', (e) => {
        if (!live() || e.deltaY === 0) return;
        e.preventDefault();
        const [x, y] = this.at(e);
        const b = e.deltaY < 0 ? 4 : 5;
        vx().button(this.handle, b, 1, x, y);
        vx().button(this.handle, b, 0, x, y);
        this.flushOut();
      }, { passive: false });
      c.addEventListener('keydown', (e) => {
        if (!live()) return;
        const sym = keysymOf(e);
        if (!sym) return;
        e.preventDefault();
        this.keys.set(e.code, sym);
        vx().key(this.handle, sym, 1);
        this.flushOut();
      });
      c.addEventListener('keyup', (e) => {
        if (!live()) return;
        const sym = this.keys.get(e.code) || keysymOf(e);
        this.keys.delete(e.code);
        if (!sym) return;
        e.preventDefault();
        vx().key(this.handle, sym, 0);
        this.flushOut();
      });
      // Keys held when the canvas loses the focus are let go.
      c.addEventListener('blur', () => {
        if (live()) for (const sym of this.keys.values()) vx().key(this.handle, sym, 0);
        this.keys.clear();
        if (live()) this.flushOut();
      });
    }
  }

  function show(name) {
    if (!state.viewers.has(name)) state.viewers.set(name, new SessionView(name));
  }

  // The session list the token opens: a listing hello on /sessions.
  function listSessions() {
    return new Promise((resolve) => {
      const vx = state.module;
      const h = vx.open(state.token, '', 256, 1, 1, 0, '', 0);
      const ws = new WebSocket(socketUrl('/sessions'));
      ws.binaryType = 'arraybuffer';
      let result = { names: [], refusal: 0, error: '' };
      ws.onopen = () => {
        for (let n = vx.outSize(h); n >= 0; n = vx.outSize(h)) {
          const p = vx.outData(h);
          ws.send(vx.M.HEAPU8.slice(p, p + n));
          vx.outPop(h);
        }
      };
      ws.onmessage = (ev) => {
        const bytes = new Uint8Array(ev.data);
        const got = withBytes(vx, bytes, (p, n) => vx.receive(h, p, n));
        if (got & 32) result.names = vx.sessions(h).split('\n').filter((s) => s);
        if (got & 2) result.refusal = vx.refusal(h);
        if (got & (2 | 128)) result.error = vx.error(h);
        if (got & (2 | 32 | 64 | 128)) ws.close();
      };
      ws.onclose = () => {
        if (!result.names.length && !result.error) result.error = 'the host closed the connection';
        vx.close(h);
        resolve(result);
      };
    });
  }

  async function start(token) {
    state.token = token;
    setStatus('connecting…');
    const listed = await listSessions();
    window.vexlane.listed = listed;
    if (listed.refusal === REFUSE_AUTH) {
      setStatus('refused: wrong token', true);
      $('login').hidden = false;
      return;
    }
    if (listed.error && !listed.names.length) {
      setStatus(listed.error, true);
      return;
    }
    $('login').hidden = true;
    setStatus('sessions on this host:');
    const ul = $('sessions');
    ul.textContent = '';
    for (const name of listed.names) {
      const li = document.createElement('li');
      const b = document.createElement('button');
      b.textContent = name;
      b.dataset.session = name;
      b.onclick = () => show(name);
      li.append(b);
      ul.append(li);
    }
    for (const name of state.options.sessions) show(name);
  }

  async function main() {
    state.options = readFragment();
    state.module = wrap(await VexlaneModule());
    state.storeReady = state.options.store ? await openStore() : false;
    window.vexlane.ready = true;
    window.vexlane.bench = (bytes, rounds) =>
      withBytes(state.module, bytes, (p, n) => state.module.benchDecode(p, n, rounds));
    window.addEventListener('pagehide', () => { if (state.storeReady) syncStore(false); });
    $('login').addEventListener('submit', (e) => {
      e.preventDefault();
      const t = $('token').value.trim();
      $('token').value = '';
      if (t) start(t);
    });
    if (state.options.token) start(state.options.token);
    else setStatus('enter the token the host wrote (vexlane.token)');
  }

  main().catch((e) => setStatus('the viewer could not start: ' + e, true));
})();
