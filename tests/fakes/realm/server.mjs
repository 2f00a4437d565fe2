// The scheduling service's login realm for tests: an OpenID Connect provider mounted at
// /realms/vantiro on 127.0.0.1 (a port the system picks), with the public clients "desktop"
// (loopback redirect) and "mobile", PKCE S256 required, single-use codes, rotated refresh tokens
// and revocation; beside it the desktop hand-off endpoints. Prints "realm listening <origin>" once
// it answers, and ends when its standard input closes.
//
// The login page is a form with "allow" and "deny" buttons that signs in the one test user;
// GET /realms/vantiro/test/state tells what the hand-off endpoints saw; POST
// /realms/vantiro/test/spend-tickets makes every later ticket one already used.
import crypto from 'node:crypto';
import http from 'node:http';
import Provider from 'oidc-provider';

const PREFIX = '/realms/vantiro';
// --no-loopback: the desktop client has no loopback redirect, as an older realm.
const noLoopback = process.argv.includes('--no-loopback');
// --auto-allow: the login page answers "allow" by itself, for a web view no test can click in.
const autoAllow = process.argv.includes('--auto-allow');
const USER = { sub: 'user-1', email: 'dana@example.test', name: 'Dana Tester' };

const server = http.createServer();
const tickets = new Map();
const state = { ticketsIssued: 0, ticketsRedeemed: 0, logouts: 0, refusedBearers: 0, refreshTokensRevoked: 0, ticketsSpent: 0 };
let provider;
let origin;

function readBody(req) {
  return new Promise((resolve, reject) => {
    let data = '';
    req.setEncoding('utf8');
    req.on('data', (chunk) => { data += chunk; });
    req.on('end', () => resolve(data));
    req.on('error', reject);
  });
}

function send(res, status, type, body, headers = {}) {
  res.writeHead(status, { 'Content-Type': type, 'Cache-Control': 'no-store', ...headers });
  res.end(body);
}

async function bearerAccount(req) {
  const auth = req.headers.authorization || '';
  if (!auth.startsWith('Bearer ')) return undefined;
  const token = await provider.AccessToken.find(auth.slice('Bearer '.length));
  if (!token || token.isExpired) return undefined;
  return token.accountId;
}

function loginPage(uid) {
  return '<!doctype html><html lang="en"><head><meta charset="utf-8"><title>Sign in to vantiro</title></head>'
    + `<body><form method="post" action="${PREFIX}/interaction/${uid}">`
    + '<button name="decision" value="allow">Allow</button>'
    + '<button name="decision" value="deny">Deny</button></form>'
    + (autoAllow ? '<script>document.querySelector(\'button[value="allow"]\').click()</script>' : '')
    + '</body></html>';
}

async function interaction(req, res, uid) {
  const details = await provider.interactionDetails(req, res);
  if (details.uid !== uid) return send(res, 400, 'text/plain', 'wrong interaction');
  if (req.method === 'GET') return send(res, 200, 'text/html; charset=utf-8', loginPage(uid));
  const decision = new URLSearchParams(await readBody(req)).get('decision');
  if (decision !== 'allow') {
    return provider.interactionFinished(req, res, {
      error: 'access_denied', error_description: 'End-User aborted interaction',
    }, { mergeWithLastSubmission: false });
  }
  const { prompt, params, session } = details;
  if (prompt.name === 'login') {
    return provider.interactionFinished(req, res, { login: { accountId: USER.sub } });
  }
  const grant = details.grantId
    ? await provider.Grant.find(details.grantId)
    : new provider.Grant({ accountId: session.accountId, clientId: params.client_id });
  const missing = prompt.details.missingOIDCScope;
  if (missing) grant.addOIDCScope(missing.join(' '));
  const claims = prompt.details.missingOIDCClaims;
  if (claims) grant.addOIDCClaims(claims);
  const grantId = await grant.save();
  return provider.interactionFinished(req, res, { consent: { grantId } }, { mergeWithLastSubmission: true });
}

async function handoff(req, res, path) {
  if (path === '/desktop-handoff/ticket' && req.method === 'POST') {
    const account = await bearerAccount(req);
    if (!account) { state.refusedBearers += 1; return send(res, 401, 'text/plain', 'not signed in'); }
    const ticket = crypto.randomBytes(16).toString('hex');
    if (!state.ticketsSpent) tickets.set(ticket, account);
    state.ticketsIssued += 1;
    return send(res, 200, 'application/json',
      JSON.stringify({ url: `${origin}${PREFIX}/desktop-handoff/redeem?ticket=${ticket}` }));
  }
  if (path === '/desktop-handoff/logout' && req.method === 'POST') {
    const account = await bearerAccount(req);
    if (!account) { state.refusedBearers += 1; return send(res, 401, 'text/plain', 'not signed in'); }
    state.logouts += 1;
    return send(res, 204, 'text/plain', '');
  }
  if (path.startsWith('/desktop-handoff/redeem') && req.method === 'GET') {
    const ticket = new URL(req.url, origin).searchParams.get('ticket');
    if (ticket && tickets.delete(ticket)) {
      state.ticketsRedeemed += 1;
      return send(res, 302, 'text/plain', '', { Location: 'vantiro-desktop://auth/handoff' });
    }
    // An unknown or spent ticket shows the login page, as an expired session would.
    return send(res, 200, 'text/html; charset=utf-8', '<!doctype html><title>Sign in to vantiro</title>');
  }
  if (path === '/test/spend-tickets' && req.method === 'POST') {
    // Tickets issued from now on are spent already: their page is the login page.
    state.ticketsSpent = 1;
    return send(res, 204, 'text/plain', '');
  }
  if (path === '/test/state' && req.method === 'GET') {
    return send(res, 200, 'application/json', JSON.stringify(state));
  }
  return undefined;
}

// The service's realm grants offline_access without an explicit prompt; this provider follows
// OpenID Connect, which drops it unless prompt=consent is asked, so the request asks for it.
function offlineWithConsent(path) {
  const url = new URL(path, 'http://127.0.0.1');
  if (url.pathname !== '/protocol/openid-connect/auth' || url.searchParams.has('prompt')) return path;
  if (!(url.searchParams.get('scope') || '').split(' ').includes('offline_access')) return path;
  url.searchParams.set('prompt', 'consent');
  return url.pathname + url.search;
}

server.on('request', async (req, res) => {
  try {
    const pathname = new URL(req.url, 'http://127.0.0.1').pathname;
    if (pathname !== PREFIX && !pathname.startsWith(`${PREFIX}/`)) return send(res, 404, 'text/plain', 'not found');
    const path = pathname.slice(PREFIX.length);
    const match = /^\/interaction\/([^/]+)$/.exec(path);
    if (match) return await interaction(req, res, match[1]);
    if (path.startsWith('/desktop-handoff/') || path.startsWith('/test/')) {
      const handled = await handoff(req, res, path);
      if (handled !== undefined || res.writableEnded) return handled;
      return send(res, 404, 'text/plain', 'not found');
    }
    req.url = offlineWithConsent(req.url.slice(PREFIX.length) || '/');
    req.originalUrl = PREFIX + req.url;
    return provider.callback()(req, res);
  } catch (err) {
    if (!res.headersSent) send(res, 500, 'text/plain', String(err && err.message));
    return undefined;
  }
});

server.listen(0, '127.0.0.1', () => {
  origin = `http://127.0.0.1:${server.address().port}`;
  provider = new Provider(`${origin}${PREFIX}`, {
    clients: [
      {
        client_id: 'desktop',
        application_type: 'native',
        token_endpoint_auth_method: 'none',
        redirect_uris: noLoopback ? ['app.vantiro:/desktop/callback'] : ['http://127.0.0.1/callback'],
        grant_types: ['authorization_code', 'refresh_token'],
        response_types: ['code'],
      },
      {
        client_id: 'mobile',
        application_type: 'native',
        token_endpoint_auth_method: 'none',
        redirect_uris: ['app.vantiro:/auth/callback', 'vantiro://auth/callback'],
        grant_types: ['authorization_code', 'refresh_token'],
        response_types: ['code'],
      },
    ],
    pkce: { required: () => true },
    features: { devInteractions: { enabled: false }, revocation: { enabled: true } },
    routes: {
      authorization: '/protocol/openid-connect/auth',
      token: '/protocol/openid-connect/token',
      revocation: '/protocol/openid-connect/revoke',
      userinfo: '/protocol/openid-connect/userinfo',
      jwks: '/protocol/openid-connect/certs',
      end_session: '/protocol/openid-connect/logout',
    },
    interactions: { url: (ctx, interaction) => `${PREFIX}/interaction/${interaction.uid}` },
    cookies: { keys: [crypto.randomBytes(32).toString('hex')] },
    claims: { openid: ['sub'], email: ['email'], profile: ['name'] },
    findAccount: async (ctx, id) => (id === USER.sub
      ? { accountId: id, claims: async () => ({ ...USER }) }
      : undefined),
  });
  provider.proxy = false;
  provider.on('refresh_token.destroyed', () => { state.refreshTokensRevoked += 1; });
  process.stdout.write(`realm listening ${origin}\n`);
});

process.stdin.on('end', () => { server.close(); process.exit(0); });
process.stdin.resume();
