/* Texts of the public page of a one-time link, in the page's 22 languages, and their placing.
 * The page is seen by whoever the link was sent to, so it speaks the language of their browser.
 * Each row: a key, then the text in the order of LINK_LANGUAGES; {name} and {expires} mark where the
 * page's own elements go. */
'use strict';

const LINK_LANGUAGES = ['en', 'ua', 'ru', 'tr', 'no', 'pl', 'fr', 'de', 'ca', 'es', 'ko', 'vi', 'nl', 'is', 'pt', 'cn', 'tw', 'it', 'th', 'hi', 'ja', 'si'];

// Browser language tags whose first part is not our code for the language.
const LINK_LANGUAGE_TAGS = { uk: 'ua', nb: 'no', nn: 'no', zh: 'cn', 'zh-tw': 'tw', 'zh-hk': 'tw', 'zh-hant': 'tw', sl: 'si' };

const LINK_TEXTS = [
  ['loading', 'Loading…',
    'Завантаження…', 'Загрузка…', 'Yükleniyor…', 'Laster inn…', 'Wczytywanie…', 'Chargement…', 'Wird geladen…', 'S\'està carregant…', 'Cargando…', '불러오는 중…', 'Đang tải…', 'Laden…', 'Hleð…', 'A carregar…', '加载中…', '載入中…', 'Caricamento…', 'กำลังโหลด…', 'लोड हो रहा है…', '読み込み中…', 'Nalaganje …'],
  ['heading', 'VPN configuration for {name}',
    'Конфігурація VPN для {name}', 'Конфигурация VPN для {name}', '{name} için VPN yapılandırması', 'VPN-konfigurasjon for {name}', 'Konfiguracja VPN dla {name}', 'Configuration VPN pour {name}', 'VPN-Konfiguration für {name}', 'Configuració VPN per a {name}', 'Configuración VPN para {name}', '{name}의 VPN 구성', 'Cấu hình VPN cho {name}', 'VPN-configuratie voor {name}', 'VPN-stillingar fyrir {name}', 'Configuração VPN para {name}', '{name} 的 VPN 配置', '{name} 的 VPN 設定', 'Configurazione VPN per {name}', 'การตั้งค่า VPN สำหรับ {name}', '{name} के लिए VPN कॉन्फ़िगरेशन', '{name} の VPN 設定', 'Konfiguracija VPN za {name}'],
  ['scan', 'Scan the code with the WireGuard app, or download the file.',
    'Відскануйте код у застосунку WireGuard або завантажте файл.', 'Отсканируйте код в приложении WireGuard или скачайте файл.', 'Kodu WireGuard uygulamasıyla tarayın ya da dosyayı indirin.', 'Skann koden med WireGuard-appen, eller last ned filen.', 'Zeskanuj kod w aplikacji WireGuard albo pobierz plik.', 'Scannez le code avec l\'application WireGuard, ou téléchargez le fichier.', 'Scannen Sie den Code mit der WireGuard-App oder laden Sie die Datei herunter.', 'Escanegeu el codi amb l\'aplicació WireGuard o baixeu el fitxer.', 'Escanee el código con la aplicación WireGuard o descargue el archivo.', 'WireGuard 앱으로 코드를 스캔하거나 파일을 다운로드하세요.', 'Quét mã bằng ứng dụng WireGuard hoặc tải tệp xuống.', 'Scan de code met de WireGuard-app of download het bestand.', 'Skannaðu kóðann með WireGuard-forritinu eða sæktu skrána.', 'Leia o código com a aplicação WireGuard ou transfira o ficheiro.', '用 WireGuard 应用扫描二维码，或下载文件。', '以 WireGuard 應用程式掃描條碼，或下載檔案。', 'Scansiona il codice con l\'app WireGuard oppure scarica il file.', 'สแกนรหัสด้วยแอป WireGuard หรือดาวน์โหลดไฟล์', 'WireGuard ऐप से कोड स्कैन करें, या फ़ाइल डाउनलोड करें।', 'WireGuard アプリでコードを読み取るか、ファイルをダウンロードしてください。', 'Kodo skenirajte z aplikacijo WireGuard ali prenesite datoteko.'],
  ['qrAlt', 'QR code of the configuration',
    'QR-код конфігурації', 'QR-код конфигурации', 'Yapılandırmanın QR kodu', 'QR-kode for konfigurasjonen', 'Kod QR konfiguracji', 'Code QR de la configuration', 'QR-Code der Konfiguration', 'Codi QR de la configuració', 'Código QR de la configuración', '구성의 QR 코드', 'Mã QR của cấu hình', 'QR-code van de configuratie', 'QR-kóði stillinganna', 'Código QR da configuração', '配置的二维码', '設定的 QR 碼', 'Codice QR della configurazione', 'คิวอาร์โค้ดของการตั้งค่า', 'कॉन्फ़िगरेशन का QR कोड', '設定の QR コード', 'Koda QR konfiguracije'],
  ['download', 'Download the configuration',
    'Завантажити конфігурацію', 'Скачать конфигурацию', 'Yapılandırmayı indir', 'Last ned konfigurasjonen', 'Pobierz konfigurację', 'Télécharger la configuration', 'Konfiguration herunterladen', 'Baixa la configuració', 'Descargar la configuración', '구성 다운로드', 'Tải cấu hình xuống', 'Configuratie downloaden', 'Sækja stillingarnar', 'Transferir a configuração', '下载配置', '下載設定', 'Scarica la configurazione', 'ดาวน์โหลดการตั้งค่า', 'कॉन्फ़िगरेशन डाउनलोड करें', '設定をダウンロード', 'Prenesi konfiguracijo'],
  ['once', 'The file can be downloaded once; after that this link stops working. It expires {expires}.',
    'Файл можна завантажити один раз, після цього посилання перестане працювати. Воно діє до {expires}.', 'Файл можно скачать один раз, после этого ссылка перестанет работать. Она действует до {expires}.', 'Dosya bir kez indirilebilir; ardından bu bağlantı çalışmaz. Geçerlilik sonu: {expires}.', 'Filen kan lastes ned én gang; deretter slutter lenken å virke. Den utløper {expires}.', 'Plik można pobrać raz; potem link przestanie działać. Wygasa {expires}.', 'Le fichier peut être téléchargé une fois ; ensuite ce lien ne fonctionne plus. Il expire le {expires}.', 'Die Datei kann einmal heruntergeladen werden; danach funktioniert dieser Link nicht mehr. Er läuft ab am {expires}.', 'El fitxer es pot baixar una vegada; després l\'enllaç deixa de funcionar. Caduca el {expires}.', 'El archivo se puede descargar una vez; después el enlace deja de funcionar. Caduca el {expires}.', '파일은 한 번만 다운로드할 수 있으며, 그 후에는 이 링크가 작동하지 않습니다. {expires}에 만료됩니다.', 'Tệp chỉ tải được một lần; sau đó liên kết này ngừng hoạt động. Liên kết hết hạn {expires}.', 'Het bestand kan één keer worden gedownload; daarna werkt deze link niet meer. Hij verloopt {expires}.', 'Aðeins er hægt að sækja skrána einu sinni; eftir það hættir tengillinn að virka. Hann rennur út {expires}.', 'O ficheiro pode ser transferido uma vez; depois esta ligação deixa de funcionar. Expira a {expires}.', '文件只能下载一次，之后此链接即失效。链接于 {expires} 过期。', '檔案只能下載一次，之後此連結即失效。連結於 {expires} 到期。', 'Il file si può scaricare una volta; dopo questo link smette di funzionare. Scade il {expires}.', 'ดาวน์โหลดไฟล์ได้ครั้งเดียว หลังจากนั้นลิงก์นี้จะใช้ไม่ได้ ลิงก์หมดอายุ {expires}', 'फ़ाइल एक बार डाउनलोड की जा सकती है; उसके बाद यह लिंक काम करना बंद कर देगा। यह {expires} को समाप्त होगा।', 'ファイルをダウンロードできるのは一度だけで、その後このリンクは使えなくなります。有効期限は {expires} です。', 'Datoteko je mogoče prenesti enkrat; nato ta povezava ne deluje več. Poteče {expires}.'],
  ['doneTitle', 'Downloaded',
    'Завантажено', 'Скачано', 'İndirildi', 'Lastet ned', 'Pobrano', 'Téléchargé', 'Heruntergeladen', 'Baixat', 'Descargado', '다운로드됨', 'Đã tải xuống', 'Gedownload', 'Sótt', 'Transferido', '已下载', '已下載', 'Scaricato', 'ดาวน์โหลดแล้ว', 'डाउनलोड हो गया', 'ダウンロードしました', 'Preneseno'],
  ['doneText', 'This link has now been used and no longer works.',
    'Це посилання вже використано, і воно більше не працює.', 'Эта ссылка уже использована и больше не работает.', 'Bu bağlantı kullanıldı ve artık çalışmıyor.', 'Denne lenken er nå brukt og virker ikke lenger.', 'Ten link został już użyty i nie działa.', 'Ce lien a été utilisé et ne fonctionne plus.', 'Dieser Link wurde jetzt benutzt und funktioniert nicht mehr.', 'Aquest enllaç ja s\'ha fet servir i ja no funciona.', 'Este enlace ya se ha usado y ha dejado de funcionar.', '이 링크는 사용되었으며 더 이상 작동하지 않습니다.', 'Liên kết này đã được dùng và không còn hoạt động.', 'Deze link is nu gebruikt en werkt niet meer.', 'Þessi tengill hefur verið notaður og virkar ekki lengur.', 'Esta ligação já foi usada e deixou de funcionar.', '此链接已被使用，不再有效。', '此連結已被使用，不再有效。', 'Questo link è stato usato e non funziona più.', 'ลิงก์นี้ถูกใช้แล้วและใช้งานไม่ได้อีก', 'यह लिंक इस्तेमाल हो चुका है और अब काम नहीं करता।', 'このリンクは使用済みで、もう使えません。', 'Ta povezava je bila uporabljena in ne deluje več.'],
  ['goneTitle', 'This link no longer works',
    'Це посилання більше не працює', 'Эта ссылка больше не работает', 'Bu bağlantı artık çalışmıyor', 'Denne lenken virker ikke lenger', 'Ten link już nie działa', 'Ce lien ne fonctionne plus', 'Dieser Link funktioniert nicht mehr', 'Aquest enllaç ja no funciona', 'Este enlace ya no funciona', '이 링크는 더 이상 작동하지 않습니다', 'Liên kết này không còn hoạt động', 'Deze link werkt niet meer', 'Þessi tengill virkar ekki lengur', 'Esta ligação já não funciona', '此链接已失效', '此連結已失效', 'Questo link non funziona più', 'ลิงก์นี้ใช้งานไม่ได้แล้ว', 'यह लिंक अब काम नहीं करता', 'このリンクはもう使えません', 'Ta povezava ne deluje več'],
  ['goneText', 'It has been used, has expired or never existed. Ask your administrator for a new one.',
    'Його вже використано, термін його дії минув або його не існувало. Попросіть адміністратора про нове.', 'Она уже использована, истекла или никогда не существовала. Попросите администратора о новой.', 'Kullanılmış, süresi dolmuş ya da hiç var olmamış. Yöneticinizden yenisini isteyin.', 'Den er brukt, har utløpt eller har aldri fantes. Be administratoren om en ny.', 'Został już użyty, wygasł albo nigdy nie istniał. Poproś administratora o nowy.', 'Il a déjà été utilisé, a expiré ou n\'a jamais existé. Demandez-en un nouveau à votre administrateur.', 'Er wurde benutzt, ist abgelaufen oder hat nie existiert. Bitten Sie Ihre Administration um einen neuen.', 'Ja s\'ha fet servir, ha caducat o no ha existit mai. Demaneu-ne un de nou a l\'administrador.', 'Ya se ha usado, ha caducado o nunca existió. Pida uno nuevo a su administrador.', '이미 사용되었거나 만료되었거나 존재하지 않는 링크입니다. 관리자에게 새 링크를 요청하세요.', 'Liên kết đã được dùng, đã hết hạn hoặc chưa từng tồn tại. Hãy xin quản trị viên một liên kết mới.', 'Hij is al gebruikt, verlopen of heeft nooit bestaan. Vraag uw beheerder om een nieuwe.', 'Hann hefur verið notaður, er útrunninn eða var aldrei til. Biddu stjórnandann um nýjan.', 'Já foi usada, expirou ou nunca existiu. Peça uma nova ao seu administrador.', '它已被使用、已过期或从未存在。请向管理员索取新的链接。', '它已被使用、已到期或從未存在。請向管理員索取新的連結。', 'È già stato usato, è scaduto o non è mai esistito. Chiedine uno nuovo all\'amministratore.', 'ลิงก์ถูกใช้แล้ว หมดอายุ หรือไม่เคยมีอยู่ โปรดขอลิงก์ใหม่จากผู้ดูแลระบบ', 'यह इस्तेमाल हो चुका है, समाप्त हो चुका है या कभी था ही नहीं। अपने व्यवस्थापक से नया लिंक माँगें।', '使用済みか、期限切れか、存在しないリンクです。管理者に新しいリンクを依頼してください。', 'Povezava je bila že uporabljena, je potekla ali ni nikoli obstajala. Skrbnika prosite za novo.'],
];

// The language of the reader's browser that the page speaks, else English.
function linkLanguage(tags = navigator.languages || [navigator.language]) {
  for (const tag of tags) {
    const lower = String(tag).toLowerCase();
    const code = LINK_LANGUAGE_TAGS[lower] || LINK_LANGUAGE_TAGS[lower.split('-')[0]] || lower.split('-')[0];
    if (LINK_LANGUAGES.includes(code)) return code;
  }
  return 'en';
}

function linkText(key, lang) {
  const row = LINK_TEXTS.find(([name]) => name === key);
  return row[1 + LINK_LANGUAGES.indexOf(lang)] || row[1];
}

// Writes each [data-text] element's text in the reader's language; a {placeholder} in the text
// is replaced by the element's own child of the same data-field, which keeps its content.
function translateLinkPage(root = document) {
  const lang = linkLanguage();
  document.documentElement.lang = lang;
  root.querySelectorAll('[data-text]').forEach((element) => {
    const text = linkText(element.dataset.text, lang);
    const fields = Object.fromEntries([...element.querySelectorAll('[data-field]')].map((f) => [f.dataset.field, f]));
    element.replaceChildren(...text.split(/(\{\w+\})/).filter(Boolean).map((part) => {
      const field = /^\{(\w+)\}$/.exec(part);
      return field && fields[field[1]] ? fields[field[1]] : document.createTextNode(part);
    }));
  });
  root.querySelectorAll('[data-text-alt]').forEach((element) => {
    element.alt = linkText(element.dataset.textAlt, lang);
  });
}

document.addEventListener('DOMContentLoaded', () => translateLinkPage());
