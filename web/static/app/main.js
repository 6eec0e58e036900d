// The single-page web UI: the frame (navigation, sign-out), the screens by path, and the guard that
// sends a visitor without a token to the first-run set-up or to sign-in.
import { render } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { getToken, onTokenChange, post, setToken, tokenClaims } from './api.js';
import { Busy, ErrorText, html, Link, navigate, onNavigate } from './ui.js';
import { SetupView, SignInView } from './views/access.js';
import { DevicesView, DeviceView } from './views/devices.js';

// The other screens are fetched when first opened, so that a first visit loads only what it shows (the
// charts library comes with the screens that draw charts).
function lazy(load, name) {
  let View = null;
  return function LazyView(props) {
    const [failed, setFailed] = useState('');
    const [, setReady] = useState(false);
    useEffect(() => {
      if (!View) {
        load().then(
          (m) => {
            View = m[name];
            setReady(true);
          },
          (e) => setFailed('This screen could not be loaded: ' + e.message),
        );
      }
    }, []);
    if (failed) return html`<${ErrorText} text=${failed} />`;
    return View ? html`<${View} ...${props} />` : html`<${Busy} on=${true} label="Loading…" />`;
  };
}
const HistoryView = lazy(() => import('./views/history.js'), 'HistoryView');
const DashboardsView = lazy(() => import('./views/dashboards.js'), 'DashboardsView');
const DashboardView = lazy(() => import('./views/dashboards.js'), 'DashboardView');
const RulesView = lazy(() => import('./views/rules.js'), 'RulesView');
const CollectorsView = lazy(() => import('./views/collectors.js'), 'CollectorsView');
const TransformsView = lazy(() => import('./views/transforms.js'), 'TransformsView');
const UsersView = lazy(() => import('./views/users.js'), 'UsersView');
const SystemView = lazy(() => import('./views/system.js'), 'SystemView');
const StorageView = lazy(() => import('./views/storage.js'), 'StorageView');
const NotificationsView = lazy(() => import('./views/notifications.js'), 'NotificationsView');
const ProfileView = lazy(() => import('./views/profile.js'), 'ProfileView');

const screens = [
  ['/devices', 'Devices', DevicesView],
  ['/history', 'History', HistoryView],
  ['/dashboards', 'Dashboards', DashboardsView],
  ['/collectors', 'Collectors', CollectorsView],
  ['/transforms', 'Transforms', TransformsView],
  ['/rules', 'Rules', RulesView],
  ['/admin/users', 'Users', UsersView],
  ['/admin/notifications', 'Notifications', NotificationsView],
  ['/system', 'System', SystemView],
  ['/storage', 'Storage', StorageView],
  ['/profile', 'My profile', ProfileView],
];

function route(path) {
  let m;
  if ((m = path.match(/^\/devices\/([^/]+)$/))) return [DeviceView, { deviceId: decodeURIComponent(m[1]) }];
  if ((m = path.match(/^\/dashboards\/([^/]+)$/))) return [DashboardView, { id: decodeURIComponent(m[1]) }];
  // The address that web-app dashboards are announced under.
  if (path === '/webapps-dashboard') return [DashboardView, { id: new URLSearchParams(location.search).get('id') || '' }];
  const s = screens.find(([p]) => p === path);
  return s ? [s[2], {}] : null;
}

function Frame({ path, children }) {
  const [open, setOpen] = useState(false);
  const claims = tokenClaims();
  const signOut = async () => {
    try {
      await post('/v1/users/logout');
    } catch {
      /* the token is forgotten either way */
    }
    setToken('', 'You signed out.');
  };
  return html`<div class="frame">
    <header class="top">
      <button class="menu" aria-expanded=${open} aria-controls="nav" onClick=${() => setOpen(!open)}>Menu</button>
      <strong class="brand">Vaxo</strong>
      <span class="who">${claims.id || ''}</span>
      <button class="signout" onClick=${signOut}>Sign out</button>
    </header>
    <nav id="nav" class=${open ? 'open' : ''} aria-label="Screens">
      ${screens.map(([p, label]) => html`<${Link} href=${p} class=${path.startsWith(p) ? 'active' : ''}
          aria-current=${path.startsWith(p) ? 'page' : undefined} onClick=${() => setOpen(false)}>${label}<//>`)}
    </nav>
    <main id="main">${children}</main>
  </div>`;
}

function App() {
  const [path, setPath] = useState(location.pathname);
  const [token, setTok] = useState(getToken());
  useEffect(() => {
    setPath(location.pathname);
    return onNavigate(() => setPath(location.pathname));
  }, []);
  useEffect(
    () =>
      onTokenChange((t) => {
        setTok(t);
        if (!t) {
          const here = location.pathname + location.search;
          navigate('/signin' + (here.startsWith('/signin') || here.startsWith('/setup') ? '' : '?next=' + encodeURIComponent(here)), {
            replace: true,
          });
        }
      }),
    [],
  );

  // Where this path must go instead: no token sends to the set-up page (which decides between creating
  // the administrator and signing in); an unknown path to the devices.
  let redirect = null;
  let view = null;
  if (path === '/setup') view = html`<${SetupView} />`;
  else if (path === '/signin') view = html`<${SignInView} />`;
  else if (!token) redirect = '/setup?next=' + encodeURIComponent(location.pathname + location.search);
  else {
    const r = path === '/' ? null : route(path);
    if (!r) redirect = '/devices';
    else {
      const [View, props] = r;
      view = html`<${Frame} path=${path}><${View} key=${path} ...${props} /><//>`;
    }
  }
  useEffect(() => {
    if (redirect) navigate(redirect, { replace: true });
  }, [redirect]);
  return view;
}

render(html`<${App} />`, document.getElementById('app'));
