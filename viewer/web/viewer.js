// The page of the arm viewer: draws the robot model from /scene.json and moves
// it with the frames of the /stream WebSocket. Read-only: it sends nothing.
import * as THREE from 'three';
import { OrbitControls } from '/three/OrbitControls.js';
import { mergeGeometries } from '/three/BufferGeometryUtils.js';

// No sample for this long, or no frame at all, shows "no data".
const STALE_AFTER_S = 0.5;
const RECONNECT_MS = 1000;
// The text of the status line and the joint panel changes at most this often:
// each change costs the page a layout and a repaint of the panel.
const PANEL_PERIOD_MS = 100;

THREE.Object3D.DEFAULT_UP.set(0, 0, 1);  // the model's z points up

const stats = { frames: 0, rendered: 0, lastSeq: 0, noData: true, scene: false, connected: false };
const container = document.getElementById('view');
const statusBox = document.getElementById('status');
const noDataBox = document.getElementById('nodata');
const noDataReason = document.getElementById('nodata-reason');

// One pixel per CSS pixel and no multisampling: a software renderer draws every
// pixel (and every sample) itself.
const renderer = new THREE.WebGLRenderer({ antialias: false });
renderer.setPixelRatio(1);
container.appendChild(renderer.domElement);
const world = new THREE.Scene();
world.background = new THREE.Color(0x1d2126);
const camera = new THREE.PerspectiveCamera(45, 1, 0.01, 50);
camera.position.set(1.4, -1.6, 1.3);
const controls = new OrbitControls(camera, renderer.domElement);
controls.target.set(0.15, 0, 0.65);
controls.update();

// A frame is drawn only when something drawn changed: a pose, a colour or what
// is shown, the view, the canvas size. An arm at rest is not drawn again.
let dirty = true;
controls.addEventListener('change', () => { dirty = true; });

world.add(new THREE.HemisphereLight(0xffffff, 0x404040, 1.6));
const sun = new THREE.DirectionalLight(0xffffff, 1.6);
sun.position.set(2, -1.5, 3);
world.add(sun);
const grid = new THREE.GridHelper(3, 30, 0x55606b, 0x363c43);
grid.rotation.x = Math.PI / 2;  // into the xy plane
world.add(grid);

// The upper three rows of a homogeneous transform, row by row, as the
// object's matrix; the same matrix again leaves nothing to draw.
function setMatrix(object, t) {
  const e = object.matrix.elements;  // column-major
  let same = true;
  for (let i = 0; i < 12 && same; ++i) same = e[(i % 4) * 4 + ((i / 4) | 0)] === t[i];
  if (same) return;
  object.matrix.set(t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7], t[8], t[9], t[10], t[11], 0, 0, 0, 1);
  object.matrixWorldNeedsUpdate = true;
  dirty = true;
}

function show(object, visible) {
  if (object.visible === visible) return;
  object.visible = visible;
  dirty = true;
}

function placed(object) {
  object.matrixAutoUpdate = false;
  return object;
}

function colour(rgb) {
  return new THREE.Color().setRGB(rgb[0], rgb[1], rgb[2], THREE.SRGBColorSpace);
}

function shapeGeometry(shape) {
  const p = shape.parameters;
  switch (shape.kind) {
    case 'box': return new THREE.BoxGeometry(p[0], p[1], p[2]);
    case 'cylinder': return new THREE.CylinderGeometry(p[0], p[0], p[1], 32);
    case 'sphere': return new THREE.SphereGeometry(p[0], 32, 16);
    case 'cone': return new THREE.ConeGeometry(p[0], p[1], 32);
    default: {
      const geometry = new THREE.BufferGeometry();
      geometry.setAttribute('position', new THREE.Float32BufferAttribute(shape.corners, 3));
      if (shape.colors.length === shape.corners.length) {
        const linear = shape.colors.map((c) => THREE.SRGBToLinear(c));
        geometry.setAttribute('color', new THREE.Float32BufferAttribute(linear, 3));
      }
      geometry.computeVertexNormals();
      return geometry;
    }
  }
}

// Gives every corner of `geometry` the colour `c`.
function paint(geometry, c) {
  const colors = new Float32Array(3 * geometry.getAttribute('position').count);
  for (let i = 0; i < colors.length; i += 3) {
    colors[i] = c.r;
    colors[i + 1] = c.g;
    colors[i + 2] = c.b;
  }
  geometry.setAttribute('color', new THREE.BufferAttribute(colors, 3));
  return geometry;
}

// The shape's triangles in its link's frame, with its diffuse colour (or its
// own colours) per corner, in the one layout every merged geometry has.
function linkGeometry(shape) {
  let geometry = shapeGeometry(shape);
  if (geometry.index) geometry = geometry.toNonIndexed();
  geometry.deleteAttribute('uv');
  if (!geometry.getAttribute('color')) paint(geometry, colour(shape.diffuse));
  const t = shape.transform;
  geometry.applyMatrix4(new THREE.Matrix4().set(t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7], t[8], t[9], t[10],
                                                t[11], 0, 0, 0, 1));
  return geometry;
}

// Everything but the diffuse colour, which the merged geometry carries.
function materialKey(shape) {
  return JSON.stringify([shape.emissive, shape.specular, shape.shininess, shape.transparency, shape.kind === 'mesh']);
}

// One mesh per link and material: the shapes of a link never move against each other.
function linkMeshes(shapes) {
  const byMaterial = new Map();
  for (const shape of shapes) {
    const key = materialKey(shape);
    if (!byMaterial.has(key)) byMaterial.set(key, []);
    byMaterial.get(key).push(shape);
  }
  return [...byMaterial.values()].map((alike) => {
    const shape = alike[0];
    const material = new THREE.MeshPhongMaterial({
      vertexColors: true,
      emissive: colour(shape.emissive),
      specular: colour(shape.specular),
      shininess: 128 * shape.shininess,
      transparent: shape.transparency > 0,
      opacity: 1 - shape.transparency,
      side: shape.kind === 'mesh' ? THREE.DoubleSide : THREE.FrontSide,
    });
    return placed(new THREE.Mesh(mergeGeometries(alike.map(linkGeometry)), material));
  });
}

// Three axes as thin rods, x red, y green, z blue (or all `tint`), in one mesh.
function frameAxes(length, radius, opacity, tint) {
  const axes = [[0xff4040, new THREE.Euler(0, 0, -Math.PI / 2)], [0x40ff40, new THREE.Euler(0, 0, 0)],
                [0x4080ff, new THREE.Euler(Math.PI / 2, 0, 0)]];
  const rods = axes.map(([hex, rotation]) => {
    const rod = new THREE.CylinderGeometry(radius, radius, length, 8);
    rod.deleteAttribute('uv');
    rod.translate(0, length / 2, 0).applyMatrix4(new THREE.Matrix4().makeRotationFromEuler(rotation));
    return paint(rod, new THREE.Color(tint ?? hex));
  });
  return placed(new THREE.Mesh(mergeGeometries(rods),
                               new THREE.MeshBasicMaterial({ vertexColors: true, transparent: opacity < 1, opacity })));
}

// How deep the camera's view frustum is drawn [m]: the markers it servos on
// sit 0.1 to 0.2 m in front of it; drawn out to its far plane (2 m) the
// frustum would leave the default view.
const kFrustumDepth_m = 0.25;

function frustumLines(fov, aspect, near, far) {
  const h = (d) => d * Math.tan(fov / 2);
  const corners = (d) => [[-h(d) * aspect, -h(d), -d], [h(d) * aspect, -h(d), -d],
                          [h(d) * aspect, h(d), -d], [-h(d) * aspect, h(d), -d]];
  const n = corners(near), f = corners(far);
  const points = [];
  for (let i = 0; i < 4; ++i) {
    const j = (i + 1) % 4;
    points.push(...n[i], ...n[j], ...f[i], ...f[j], ...n[i], ...f[i], 0, 0, 0, ...n[i]);
  }
  const geometry = new THREE.BufferGeometry();
  geometry.setAttribute('position', new THREE.Float32BufferAttribute(points, 3));
  return new THREE.LineSegments(geometry, new THREE.LineBasicMaterial({ color: 0xe0e060, transparent: true, opacity: 0.7 }));
}

// Red at confidence 0 through yellow to green at 1, on the marker's plate.
function setConfidence(marker, confidence) {
  if (marker.confidence === confidence) return;
  marker.confidence = confidence;
  const c = Math.min(1, Math.max(0, confidence));
  marker.plate.material.color.setHSL(c / 3, 0.9, 0.5);
  dirty = true;
}

const robot = new THREE.Group();
world.add(robot);
let linkGroups = [];
let cameraFrame = null;
const endFrame = frameAxes(0.12, 0.004, 1, null);
const referenceFrame = frameAxes(0.16, 0.003, 0.55, 0xb070ff);
endFrame.visible = referenceFrame.visible = false;
world.add(endFrame, referenceFrame);
const markerPool = [];
let jointRows = [];
let scene = null;

function markerObject() {
  const group = placed(new THREE.Group());
  const plate = new THREE.Mesh(new THREE.BoxGeometry(0.04, 0.04, 0.002),
                               new THREE.MeshBasicMaterial({ color: 0xffffff }));
  group.add(plate, frameAxes(0.03, 0.0015, 1, null));
  group.plate = plate;
  group.confidence = null;
  world.add(group);
  return group;
}

function buildScene(description) {
  scene = description;
  document.getElementById('model').textContent = `Arm viewer: ${description.model || 'model'}`;
  linkGroups = description.links.map((link) => {
    const group = placed(new THREE.Group());
    group.name = link.name;
    if (link.shapes.length) group.add(...linkMeshes(link.shapes));
    robot.add(group);
    return group;
  });
  if (description.camera) {
    const c = description.camera;
    cameraFrame = placed(new THREE.Group());
    cameraFrame.add(frameAxes(0.05, 0.002, 1, null), frustumLines(c.fov, c.width / c.height, c.near,
                                                                         Math.min(c.far, kFrustumDepth_m)));
    cameraFrame.visible = false;
    world.add(cameraFrame);
  }
  const table = document.getElementById('joints');
  jointRows = description.joints.map((joint) => {
    const row = table.insertRow();
    row.insertCell().textContent = joint.id;
    row.insertCell().textContent = joint.name;
    const barCell = row.insertCell();
    barCell.style.width = '100%';
    barCell.innerHTML = '<div class="bar"><div class="mark"></div></div>';
    const value = row.insertCell();
    value.className = 'value';
    value.textContent = '-';
    row.title = `${joint.name}: ${joint.lower ?? '-inf'} .. ${joint.upper ?? 'inf'} ${joint.unit}`;
    return { joint, row, mark: barCell.querySelector('.mark'), value, shown: null };
  });
  stats.scene = true;
  dirty = true;
}

// A joint's value as the panel shows it: mm for a prismatic joint ('m'),
// degrees otherwise, one decimal, and no "-0.0" for a value that rounds to zero.
function jointText(v, unit) {
  const oneDecimal = (x) => { const text = x.toFixed(1); return text === '-0.0' ? '0.0' : text; };
  return unit === 'm' ? `${oneDecimal(1000 * v)} mm` : `${oneDecimal(v * 180 / Math.PI)}°`;
}

// Touches the page only where a row's shown value changes.
function showJoints(q) {
  for (const entry of jointRows) {
    const { joint, row, mark, value } = entry;
    const v = q[joint.id];
    if (v === undefined) continue;
    const text = jointText(v, joint.unit);
    if (text === entry.shown) continue;
    entry.shown = text;
    const lower = joint.lower ?? -Math.PI, upper = joint.upper ?? Math.PI;
    const t = (v - lower) / (upper - lower);
    mark.style.left = `${100 * Math.min(1, Math.max(0, t))}%`;
    row.classList.toggle('out', t < 0 || t > 1);
    row.classList.toggle('near', t >= 0 && t <= 1 && (t < 0.03 || t > 0.97));
    value.textContent = text;
  }
}

let frame = null;
let frameArrived = 0;
let panelShown = -Infinity;  // when the panel's text was last updated

function applyFrame(f) {
  frame = f;
  frameArrived = performance.now();
  stats.frames += 1;
  stats.lastSeq = f.seq;
  f.links.forEach((t, i) => { if (t && linkGroups[i]) setMatrix(linkGroups[i], t); });
  if (cameraFrame && f.camera) { setMatrix(cameraFrame, f.camera); show(cameraFrame, true); }
  f.markers.forEach((m, i) => {
    if (!markerPool[i]) markerPool[i] = markerObject();
    setMatrix(markerPool[i], m.pose);
    setConfidence(markerPool[i], m.confidence);
    show(markerPool[i], true);
  });
  for (let i = f.markers.length; i < markerPool.length; ++i) show(markerPool[i], false);
  show(endFrame, !!f.end_pose);
  if (f.end_pose) setMatrix(endFrame, f.end_pose);
  show(referenceFrame, !!f.reference);
  if (f.reference) setMatrix(referenceFrame, f.reference);
  if (f.q && frameArrived - panelShown >= PANEL_PERIOD_MS) {
    showJoints(f.q);
    panelShown = frameArrived;
  }
}

function connect() {
  const socket = new WebSocket(`ws://${location.host}/stream`);
  socket.onopen = () => { stats.connected = true; };
  socket.onmessage = (event) => { if (scene) applyFrame(JSON.parse(event.data)); };
  socket.onclose = () => { stats.connected = false; setTimeout(connect, RECONNECT_MS); };
}

let statusShown = -Infinity;

// The status line and "no data" box; the state at once, the live age text at
// most every PANEL_PERIOD_MS.
function updateStatus() {
  const now = performance.now();
  let reason = null;
  let age = null;
  if (!stats.connected) reason = 'not connected to the viewer';
  else if (!frame || (now - frameArrived) / 1000 > STALE_AFTER_S) reason = 'the stream has stopped';
  else if (frame.q_age === null) reason = 'no joint angles received yet';
  else {
    age = frame.q_age + Math.max(0, now - frameArrived) / 1000;
    if (age > STALE_AFTER_S) reason = `no joint angles for ${age.toFixed(1)} s`;
  }
  const changed = stats.noData !== (reason !== null);
  stats.noData = reason !== null;
  if (!changed && now - statusShown < PANEL_PERIOD_MS) return;
  statusShown = now;
  noDataBox.hidden = !stats.noData;
  if (reason && noDataReason.textContent !== reason) noDataReason.textContent = reason;
  statusBox.classList.toggle('stale', stats.noData);
  const text = stats.noData ? `no data: ${reason}` : `live: last sample ${(1000 * age).toFixed(0)} ms ago`;
  if (statusBox.textContent !== text) statusBox.textContent = text;
}

function resize() {
  const width = container.clientWidth, height = container.clientHeight;
  renderer.setSize(width, height, false);
  renderer.domElement.style.width = `${width}px`;
  renderer.domElement.style.height = `${height}px`;
  camera.aspect = width / Math.max(1, height);
  camera.updateProjectionMatrix();
  dirty = true;
}
window.addEventListener('resize', resize);
resize();

function render() {
  updateStatus();
  if (controls.autoRotate) controls.update();  // turns the view a step: a change
  if (dirty) {
    dirty = false;
    renderer.render(world, camera);
    stats.rendered += 1;
  }
  requestAnimationFrame(render);
}

// For tests: the page's counters, the reference frame as drawn, the box on
// the page (CSS pixels) that the robot's shapes cover, what the view shows
// (the joint panel's values and how it writes one, the drawn objects that
// reach past the canvas),
// and a view that turns a step every animation frame for `ms` (so each one is
// drawn), then is put back.
window.viewer = {
  stats,
  jointText,
  turn(ms) {
    controls.saveState();
    controls.autoRotate = true;
    setTimeout(() => { controls.autoRotate = false; controls.reset(); }, ms);
  },
  reference() {
    const e = referenceFrame.matrix.elements;  // column-major
    return { visible: referenceFrame.visible, seq: stats.lastSeq,
             pose: [e[0], e[4], e[8], e[12], e[1], e[5], e[9], e[13], e[2], e[6], e[10], e[14]] };
  },
  shown() {
    const cut = (object) => {
      let outside = false;
      const p = new THREE.Vector3();
      object.updateWorldMatrix(true, true);
      object.traverse((o) => {
        const position = o.geometry?.attributes.position;
        for (let i = 0; position && !outside && i < position.count; ++i) {
          p.fromBufferAttribute(position, i).applyMatrix4(o.matrixWorld).project(camera);
          outside = Math.abs(p.x) > 1 || Math.abs(p.y) > 1;
        }
      });
      return outside;
    };
    const drawn = { robot, camera: cameraFrame };
    return { joints: jointRows.map((r) => r.value.textContent),
             outside: Object.keys(drawn).filter((name) => drawn[name]?.visible && cut(drawn[name])) };
  },
  armRegion() {
    const box = new THREE.Box3().setFromObject(robot);
    const rect = renderer.domElement.getBoundingClientRect();
    let x0 = Infinity, y0 = Infinity, x1 = -Infinity, y1 = -Infinity;
    for (let i = 0; i < 8; ++i) {
      const p = new THREE.Vector3(i & 1 ? box.max.x : box.min.x, i & 2 ? box.max.y : box.min.y,
                                  i & 4 ? box.max.z : box.min.z).project(camera);
      const x = rect.left + (p.x + 1) / 2 * rect.width, y = rect.top + (1 - p.y) / 2 * rect.height;
      x0 = Math.min(x0, x); x1 = Math.max(x1, x); y0 = Math.min(y0, y); y1 = Math.max(y1, y);
    }
    const clamp = (v, hi) => Math.round(Math.min(hi, Math.max(0, v)));
    return { x: clamp(x0, rect.right), y: clamp(y0, rect.bottom),
             width: clamp(x1, rect.right) - clamp(x0, rect.right), height: clamp(y1, rect.bottom) - clamp(y0, rect.bottom) };
  },
};

fetch('/scene.json')
  .then((response) => { if (!response.ok) throw new Error(`scene.json: HTTP ${response.status}`); return response.json(); })
  .then((description) => { buildScene(description); connect(); })
  .catch((error) => { noDataReason.textContent = `cannot load the model: ${error.message}`; console.error(error); });
requestAnimationFrame(render);
