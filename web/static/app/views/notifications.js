// Notification settings (administrators): how mail and SMS are sent, and which log levels are sent by
// them. Stored secrets come back as a placeholder; sending the placeholder back keeps them.
import { useState } from 'preact/hooks';
import { get, isAdmin, put } from '../api.js';
import { AdminsOnly, Busy, Done, ErrorText, Field, html, Select, useAction, useLoad } from '../ui.js';

const PLACEHOLDER = '********';

export function NotificationsView() {
  if (!isAdmin()) return html`<section><h1>Notifications</h1><${AdminsOnly} what="The notification settings" /></section>`;
  return html`<${NotificationSettings} />`;
}

function NotificationSettings() {
  const [cfg, setCfg] = useState(null);
  const [levels, setLevels] = useState(null);
  const [, loadErr, reload] = useLoad(async () => {
    // The first read of a fresh install stores the defaults.
    const [n, r] = await Promise.all([get('/v1/config/notification'), get('/v1/config/rlog')]);
    setCfg(n);
    setLevels(r);
  });
  const [run, busy, error] = useAction();
  const [done, setDone] = useState('');
  if (loadErr) return html`<section><h1>Notifications</h1><${ErrorText} text=${loadErr} /></section>`;
  if (!cfg || !levels) return html`<section><h1>Notifications</h1><${Busy} on=${true} label="Loading…" /></section>`;

  const mail = cfg.emailConfig || {};
  const sms = cfg.smsConfig || {};
  const setMail = (k) => (v) => setCfg({ ...cfg, emailConfig: { ...mail, [k]: v } });
  const setSMS = (k) => (v) => setCfg({ ...cfg, smsConfig: { ...sms, [k]: v } });
  const setLevel = (k) => (v) => setLevels({ ...levels, [k]: v });
  const num = (v, d = 0) => (v === '' || v === undefined ? d : Number(v));

  const save = async (e) => {
    e.preventDefault();
    setDone('');
    const body = {
      ...cfg,
      maxRetries: num(cfg.maxRetries),
      emailConfig: { ...mail, serverPort: num(mail.serverPort), firedStateTimeout: num(mail.firedStateTimeout) },
      smsConfig: { ...sms, firedStateTimeout: num(sms.firedStateTimeout) },
    };
    const ok =
      (await run(async () => {
        await put('/v1/config/notification', body);
        await put('/v1/config/rlog', levels);
        return true;
      })) !== undefined;
    if (ok) {
      setDone('Notification settings saved.');
      reload();
    }
  };

  return html`<section>
    <h1>Notifications</h1>
    <p class="muted">Rules send mail and SMS with these settings; the log sends the levels chosen below to the administrators.</p>
    <form onSubmit=${save}>
      <fieldset class="card">
        <legend>Mail</legend>
        <div class="grid2">
          <${Select} label="Mail sending" id="mail-protocol" value=${mail.protocol || ''} onChange=${setMail('protocol')}
            options=${[['', 'Off (not configured)'], ['smtp', 'SMTP']]} />
          <${Field} label="Mail server" id="mail-server" value=${mail.serverAddress} onInput=${setMail('serverAddress')} placeholder="smtp.example.com" />
          <${Field} label="Port (465: TLS from the start)" id="mail-port" type="number" min="1" max="65535" value=${mail.serverPort || ''}
            onInput=${setMail('serverPort')} />
          <${Field} label="Sender address (also the login)" id="mail-sender" type="email" value=${mail.senderMail} onInput=${setMail('senderMail')} />
          <${Field} label="Password" id="mail-password" type="password" autocomplete="new-password" value=${mail.senderPassword}
            onInput=${setMail('senderPassword')} aria-describedby="mail-password-note" />
          <${Field} label="Repeat a mail at most every (s)" id="mail-window" type="number" min="0" value=${mail.firedStateTimeout}
            onInput=${setMail('firedStateTimeout')} />
        </div>
        <p class="muted" id="mail-password-note">${mail.senderPassword === PLACEHOLDER ? 'A password is stored; leave the field as it is to keep it.' : ''}</p>
      </fieldset>
      <fieldset class="card">
        <legend>SMS</legend>
        <div class="grid2">
          <${Select} label="SMS sending" id="sms-provider" value=${sms.provider || ''} onChange=${setSMS('provider')}
            options=${[['', 'Off (not configured)'], ['twilio', 'Twilio']]} />
          <${Field} label="Account SID" id="sms-sid" value=${sms.accountSID} onInput=${setSMS('accountSID')} />
          <${Field} label="Auth token" id="sms-token" type="password" autocomplete="new-password" value=${sms.authToken} onInput=${setSMS('authToken')} />
          <${Field} label="Sender phone" id="sms-phone" type="tel" value=${sms.senderPhone} onInput=${setSMS('senderPhone')} />
          <${Field} label="Repeat an SMS at most every (s)" id="sms-window" type="number" min="0" value=${sms.firedStateTimeout}
            onInput=${setSMS('firedStateTimeout')} />
        </div>
      </fieldset>
      <fieldset class="card">
        <legend>Sending</legend>
        <${Field} label="Attempts before a message is given up" id="notify-retries" type="number" min="1" max="127" value=${cfg.maxRetries}
          onInput=${(v) => setCfg({ ...cfg, maxRetries: v })} />
        <p class="muted">Log messages sent to the administrators:</p>
        <${Field} label="Errors by mail" id="notify-mail-error" type="checkbox" value=${levels.notifyEmailOnError} onInput=${setLevel('notifyEmailOnError')} />
        <${Field} label="Warnings by mail" id="notify-mail-warning" type="checkbox" value=${levels.notifyEmailOnWarning} onInput=${setLevel('notifyEmailOnWarning')} />
        <${Field} label="Errors by SMS" id="notify-sms-error" type="checkbox" value=${levels.notifySMSOnError} onInput=${setLevel('notifySMSOnError')} />
        <${Field} label="Warnings by SMS" id="notify-sms-warning" type="checkbox" value=${levels.notifySMSOnWarning} onInput=${setLevel('notifySMSOnWarning')} />
      </fieldset>
      <${ErrorText} text=${error} />
      <${Done} text=${done} />
      <button type="submit" disabled=${busy}>Save notification settings</button>
      <${Busy} on=${busy} />
    </form>
  </section>`;
}
