"""Reads and writes messages with the standard library's email package, the independent parser
that the MIME tests compare with.

  email_check.py read FILE...   a summary of each message (see summarize)
  email_check.py write DIR [TOKEN]
                                messages composed here: DIR/N.eml and DIR/N.summary, TOKEN
                                (when given) ending each subject
"""
import email
import email.policy
import os
import sys
import zlib
from email.message import EmailMessage


def hexof(text):
    return text.encode('utf-8', 'surrogateescape').hex() or '-'


def summarize(raw):
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    defects = list(msg.defects)
    lines = []
    text = None
    attachments = []
    for part in msg.walk():
        defects.extend(part.defects)
        if part.is_multipart():
            continue
        name = part.get_filename()
        attachment = part.get_content_disposition() == 'attachment' or name is not None
        if (text is None and part.get_content_type() == 'text/plain' and not attachment):
            text = part.get_content()
        elif attachment:
            data = part.get_payload(decode=True) or b''
            attachments.append((name or '', len(data), zlib.crc32(data)))
    for key in ('subject', 'from', 'to'):
        value = msg.get(key)
        lines.append('%s %s' % (key, hexof(str(value)) if value is not None else '-'))
    lines.append('text %s' % (hexof(text) if text is not None else 'none'))
    for name, length, crc in attachments:
        lines.append('attachment %s %d %08x' % (hexof(name), length, crc))
    lines.insert(0, 'defects %d %s' % (len(defects),
                                       ','.join(type(d).__name__ for d in defects) or '-'))
    return '\n'.join(lines) + '\n'


def compose_cases(token):
    cases = []
    m = EmailMessage()
    m['From'] = 'J\u00f6rg M\u00fcller <joerg@test.example>'
    m['To'] = 'alice@test.example'
    m['Subject'] = 'Gr\u00fc\u00dfe aus K\u00f6ln \u2014 \u65e5\u672c\u8a9e'
    m.set_content('Hall\u00f6chen,\nzweite Zeile \u20ac\n')
    cases.append(m)

    m = EmailMessage()
    m['From'] = 'bob@test.example'
    m['To'] = 'alice@test.example'
    m['Subject'] = 'plain ascii'
    m.set_content('just text\n.a dotted line\n')
    m.add_attachment(bytes(range(256)) * 40, maintype='application', subtype='octet-stream',
                     filename='binary.bin')
    m.add_attachment(b'', maintype='application', subtype='octet-stream', filename='empty.dat')
    m.add_attachment('\u00e4 text attachment\n'.encode('utf-8'), maintype='text',
                     subtype='plain', filename='r\u00e9sum\u00e9 \u65e5\u672c.txt')
    cases.append(m)

    # Nested: an alternative inside a mixed, latin-1 text, a long file name.
    m = EmailMessage()
    m['From'] = 'carol@test.example'
    m['To'] = 'dave@test.example'
    m['Subject'] = 'nested'
    m.set_content('caf\u00e9 latin\n', charset='iso-8859-1', cte='quoted-printable')
    m.add_alternative('<p>caf\u00e9</p>\n', subtype='html')
    m.add_attachment(b'x' * 1000, maintype='image', subtype='png',
                     filename='a' * 80 + '\u00fc.png')
    cases.append(m)

    m = EmailMessage()
    m['From'] = 'e@test.example'
    m['To'] = 'f@test.example'
    m['Subject'] = 'base64 text'
    m.set_content('\u0444\u044b\u0432\u0430\n' * 30, cte='base64')
    cases.append(m)
    for n, m in enumerate(cases):
        if token:
            subject = m['Subject']
            del m['Subject']
            m['Subject'] = '%s %s' % (subject, token)
        m['Date'] = 'Thu, 24 Dec 2026 18:00:00 +0000'
        m['Message-ID'] = '<case%d.%s@test.example>' % (n, token or 'x')
    return cases


def main():
    if sys.argv[1] == 'read':
        for path in sys.argv[2:]:
            with open(path, 'rb') as f:
                sys.stdout.write(summarize(f.read()))
    elif sys.argv[1] == 'write':
        token = sys.argv[3] if len(sys.argv) > 3 else ''
        for n, m in enumerate(compose_cases(token)):
            raw = m.as_bytes(policy=email.policy.SMTP)
            with open(os.path.join(sys.argv[2], '%d.eml' % n), 'wb') as f:
                f.write(raw)
            with open(os.path.join(sys.argv[2], '%d.summary' % n), 'w') as f:
                f.write(summarize(raw))


main()
