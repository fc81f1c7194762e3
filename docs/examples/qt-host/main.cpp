// SPDX-License-Identifier: MIT
// qt-host: a Qt 6 window that embeds libvarnel the way a product does. The
// window is the front end of the notice protocol: a QLocalServer takes the
// library's 2048-byte blocks and answers each one. dhcp_run blocks for the
// whole run, so it runs on a worker thread; the library's signals are
// blocked in main before any thread starts, and dhcp_run unblocks them on
// the worker alone, so only the worker takes them.
//
//   qt-host [--command CMD] [--report FILE] [--screenshot FILE] INTERFACE SOCKET-PATH
//
// Build: cmake -S docs/examples/qt-host -B build/qt-host -DCMAKE_PREFIX_PATH=PREFIX
#include <QApplication>
#include <QCloseEvent>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QFile>
#include <QFormLayout>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSaveFile>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <csignal>
#include <functional>
#include <pthread.h>
#include <syslog.h>

#include <varnel.h>

namespace {

// SIGHUP releases and stops, SIGALRM renews, SIGTERM and SIGINT stop.
sigset_t library_signals()
{
	sigset_t set;
	sigemptyset(&set);
	for (int sig : {SIGHUP, SIGALRM, SIGTERM, SIGINT})
		sigaddset(&set, sig);
	return set;
}

// The whole calling sequence on the worker thread: the library keeps
// process-wide state without locks, so one thread makes every call.
void run_client(const QByteArray &ifname, const QByteArray &socket_path)
{
	static client_options options; // zero: every setting off
	qstrncpy(options.interface, ifname.constData(), sizeof options.interface);
	options.timeout = 30;
	options.apply_dns = true;
	options.apply_gateway = true;

	setup_packet_filters();
	srandomdev();
	setlogquiet(1); // the window shows the notices: no echo of them
	setSocketName(socket_path.constData());
	setInterfaceName(ifname.constData());
	initQtLoggerSocket(); // the window listens already
	setloglevel(LOG_INFO); // the "leased" line carries the lease time

	// For the run the library unblocks its signals on this thread, the one
	// thread that takes them, and blocks them again when it returns. -1 at
	// every end but the background fork, which this host never asks for;
	// the window asks dhcp_end_reason how the run ended.
	int pidfd = -1;
	dhcp_run(&options, &pidfd);

	closeQtLoggerSocket();
}

// What a notice says about the client's state, or nothing. With a text,
// 2, 5 and 6 are messages a client never sends.
QString state_of(int status, const QString &text)
{
	switch (status) {
	case 1: return "Discovering";
	case 2: return text.isEmpty() ? "Offered" : QString();
	case 3: return "Requesting";
	case 4: return "Declining";
	case 5: return text.isEmpty() ? "Acknowledged" : QString();
	case 6: return text.isEmpty() ? "Refused" : QString();
	case 7: return "Releasing";
	case 8: return "Informing";
	case QT_STATUS_CONFLICT_CHECK: return "Checking the address";
	case QT_STATUS_ACCEPTED: return "Accepted";
	case QT_STATUS_CONFIGURED: return "Bound";
	default: return QString();
	}
}

// What the window says once a run has ended.
QString end_of(int reason)
{
	switch (reason) {
	case DHCP_END_SIGHUP: return "Released";
	case DHCP_END_SIGTERM:
	case DHCP_END_SIGINT: return "Stopped";
	case DHCP_END_LEASE_LOST: return "Lease lost";
	case DHCP_END_TIMEOUT: return "No answer";
	case DHCP_END_SETUP_FAILED: return "Could not start";
	case DHCP_END_TEST_DONE: return "Test done";
	default: return "Failed";
	}
}

// The gateways file, rewritten for the GUI before every configuration
// change: KEY='value' lines, the value between the first =' and the last '.
QHash<QByteArray, QString> read_gateways(const QString &ifname)
{
	QHash<QByteArray, QString> keys;
	QFile file("/var/tmp/gateways_" + ifname);
	if (!file.open(QIODevice::ReadOnly))
		return keys;
	while (!file.atEnd()) {
		QByteArray line = file.readLine();
		qsizetype start = line.indexOf("='"), end = line.lastIndexOf('\'');
		if (start > 0 && end >= start + 2)
			keys[line.left(start)] = QString::fromUtf8(line.mid(start + 2, end - start - 2));
	}
	return keys;
}

class Window : public QWidget {
public:
	Window(const QString &ifname, const QString &command, const QString &report_path,
	       const QString &screenshot_path)
		: ifname_(ifname), command_line_(command), screenshot_path_(screenshot_path)
	{
		setWindowTitle("varnel on " + ifname);
		auto *form = new QFormLayout;
		for (auto [name, label] : {std::pair{"Interface", &interface_}, {"State", &state_},
		                           {"Address", &address_}, {"Router", &router_}, {"DNS", &dns_},
		                           {"Lease remaining", &remaining_}, {"Command", &command_},
		                           {"Message", &message_}}) {
			*label = new QLabel("-");
			form->addRow(QString(name) + ":", *label);
			rows_.push_back({name, *label});
		}
		interface_->setText(ifname);
		message_->setWordWrap(true);
		auto *renew = new QPushButton("Renew"), *release = new QPushButton("Release");
		connect(renew, &QPushButton::clicked, [] { kill(getpid(), SIGALRM); });
		connect(release, &QPushButton::clicked, [] { kill(getpid(), SIGHUP); });
		buttons_ = {renew, release};
		auto *layout = new QVBoxLayout(this);
		layout->addLayout(form);
		for (QPushButton *button : buttons_)
			layout->addWidget(button);
		setMinimumWidth(420);

		if (!report_path.isEmpty()) {
			report_.setFileName(report_path);
			report_.open(QIODevice::WriteOnly | QIODevice::Truncate);
		}
		connect(&tick_, &QTimer::timeout, this, &Window::show_remaining);
		tick_.start(1000);
	}

	bool listen(const QString &path)
	{
		QLocalServer::removeServer(path);
		connect(&server_, &QLocalServer::newConnection, this, &Window::accept);
		return server_.listen(path);
	}

	// The host's own child before, during and after the run; the client
	// starts only once the first one has ended.
	void start()
	{
		run_command("before the run", [this] { start_client(); });
	}

private:
	void accept()
	{
		QLocalSocket *peer = server_.nextPendingConnection();
		connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
		connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
			// A stream may split a block: take whole blocks only.
			pending_ += peer->readAll();
			while (pending_.size() >= QT_BLOCK_SIZE) {
				show_notice(pending_.left(QT_BLOCK_SIZE));
				pending_.remove(0, QT_BLOCK_SIZE);
				peer->write("ok"); // any 1 to 4 bytes; the next notice waits for them
			}
		});
	}

	// "IFNAME;LEVEL;STATUS;TEXT\n" and zero bytes. The text may itself hold
	// ';' and newlines, so the line is split at its first three ';' only.
	void show_notice(const QByteArray &block)
	{
		QByteArray line = block.left(block.indexOf('\0'));
		qsizetype level = line.indexOf(';'), status = line.indexOf(';', level + 1),
			  text = line.indexOf(';', status + 1);
		if (level < 0 || status < 0 || text < 0)
			return;
		int code = line.mid(status + 1, text - status - 1).toInt();
		QString message = QString::fromUtf8(line.mid(text + 1));
		while (message.endsWith('\n'))
			message.chop(1);

		if (code == QT_STATUS_LOG) {
			message_->setText(message);
			static const QRegularExpression leased("^leased \\S+ for (\\d+) seconds$");
			if (auto match = leased.match(message); match.hasMatch()) {
				lease_s_ = match.captured(1).toLongLong();
				leased_at_.start();
			}
			return;
		}
		if (code == QT_STATUS_CONFIGURED) {
			auto keys = read_gateways(ifname_);
			int prefix = QHostAddress::parseSubnet(keys["IPADDR"] + "/" + keys["NETMASK"]).second;
			address_->setText(QString("%1/%2").arg(keys["IPADDR"]).arg(prefix));
			router_->setText(keys["GATEWAYS"]);
			dns_->setText(keys["DNSSERVERS"]);
		}
		QString state = state_of(code, message);
		if (!state.isEmpty() && state != state_->text()) {
			state_->setText(state);
			show_remaining();
			report();
		}
		if (code == QT_STATUS_CONFIGURED && !ran_during_) {
			ran_during_ = true;
			run_command("during the run", [] {});
		}
	}

	void show_remaining()
	{
		if (!leased_at_.isValid() || state_->text() != "Bound")
			return;
		qint64 left_s = qMax<qint64>(0, lease_s_ - leased_at_.elapsed() / 1000);
		remaining_->setText(QString("%1:%2:%3").arg(left_s / 3600)
		                    .arg(left_s / 60 % 60, 2, 10, QChar('0'))
		                    .arg(left_s % 60, 2, 10, QChar('0')));
	}

	void start_client()
	{
		QThread *worker = QThread::create(run_client, ifname_.toLocal8Bit(),
		                                  server_.fullServerName().toLocal8Bit());
		connect(worker, &QThread::finished, this, [this, worker] {
			worker->deleteLater();
			run_ended();
		});
		worker->start();
	}

	void run_ended()
	{
		running_ = false;
		for (QPushButton *button : buttons_)
			button->setEnabled(false);
		leased_at_.invalidate();
		for (QLabel *label : {address_, router_, dns_, remaining_})
			label->setText("-");
		// Read once the worker has finished: the run is over.
		int reason = dhcp_end_reason();
		state_->setText(end_of(reason));
		report();
		// A stop asked for the application's end too (a closed window
		// sends SIGTERM).
		if (reason == DHCP_END_SIGTERM || reason == DHCP_END_SIGINT)
			return QCoreApplication::quit();
		// The library's signals stay blocked in every thread. SIGTERM and
		// SIGINT end the application again once this thread takes them,
		// with their default action; one sent while the run was ending is
		// pending and ends it now. SIGHUP and SIGALRM have nothing left to
		// act on.
		sigset_t stop;
		sigemptyset(&stop);
		sigaddset(&stop, SIGTERM);
		sigaddset(&stop, SIGINT);
		pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
		run_command("after the run", [] {});
	}

	// Runs the host's command, if it has one, and shows how it ended.
	void run_command(const QString &when, std::function<void()> then)
	{
		if (command_line_.isEmpty())
			return then();
		auto *process = new QProcess(this);
		connect(process, &QProcess::finished, this,
		        [this, process, when, then](int code, QProcess::ExitStatus how) {
			command_->setText(QString("%1: %2 exit, code %3").arg(when)
			                  .arg(how == QProcess::NormalExit ? "normal" : "crash").arg(code));
			report();
			process->deleteLater();
			then();
		});
		connect(process, &QProcess::errorOccurred, this, [this, process, when](QProcess::ProcessError error) {
			if (error == QProcess::FailedToStart) {
				command_->setText(when + ": " + process->errorString());
				report();
			}
		});
		command_->setText(when + ": running");
		report();
		process->start("sh", {"-c", command_line_});
	}

	// One line of the window's texts for every change, read from the
	// widgets themselves; the picture too while a lease is shown.
	void report()
	{
		if (report_.isOpen()) {
			QJsonObject fields;
			for (auto &[name, label] : rows_)
				fields[name] = label->text();
			report_.write(QJsonDocument(fields).toJson(QJsonDocument::Compact) + "\n");
			report_.flush();
		}
		if (!screenshot_path_.isEmpty() && state_->text() == "Bound") {
			layout()->activate();
			QSaveFile file(screenshot_path_);
			if (file.open(QIODevice::WriteOnly) && grab().save(&file, "PNG"))
				file.commit();
		}
	}

	void closeEvent(QCloseEvent *event) override
	{
		// Stop the client first; the application ends when its run has.
		if (running_) {
			kill(getpid(), SIGTERM);
			event->ignore();
		}
	}

	QString ifname_, command_line_, screenshot_path_;
	QLocalServer server_;
	QByteArray pending_;
	QLabel *interface_, *state_, *address_, *router_, *dns_, *remaining_, *command_, *message_;
	std::vector<std::pair<QString, QLabel *>> rows_;
	std::vector<QPushButton *> buttons_;
	QFile report_;
	QTimer tick_;
	QElapsedTimer leased_at_;
	qint64 lease_s_ = 0;
	bool running_ = true, ran_during_ = false;
};

} // namespace

int main(int argc, char **argv)
{
	// Before QApplication: every thread Qt starts inherits this mask, so
	// the library's signals reach the client's thread only.
	sigset_t mask = library_signals();
	pthread_sigmask(SIG_BLOCK, &mask, nullptr);

	QApplication app(argc, argv);
	QCommandLineParser parser;
	parser.setApplicationDescription("A Qt front end that runs varnel on one interface.");
	parser.addHelpOption();
	parser.addOptions({{"command", "Run the shell command CMD before, during and after the run.", "CMD"},
	                   {"report", "Write the window's texts to FILE at every change.", "FILE"},
	                   {"screenshot", "Save the window to FILE while it shows a lease.", "FILE"}});
	parser.addPositionalArgument("interface", "Interface to run the client on.");
	parser.addPositionalArgument("socket", "Path of the notice socket.");
	parser.process(app);
	if (parser.positionalArguments().size() != 2)
		parser.showHelp(2);

	QString ifname = parser.positionalArguments()[0];
	Window window(ifname, parser.value("command"), parser.value("report"), parser.value("screenshot"));
	if (!window.listen(parser.positionalArguments()[1])) {
		qCritical("cannot listen on %s", qPrintable(parser.positionalArguments()[1]));
		return 1;
	}
	window.show();
	window.start();
	return app.exec();
}
