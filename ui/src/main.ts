// The page's entry: builds the frame, plugs the document tools into it and
// starts the interface. The tools know the frame only by its face
// (frame/tool-host.ts); this is the one place that joins the two.

import "./styles/index.css";
import { BackendClient } from "./client/backend";
import { AppController } from "./frame/app";
import { installOrganizer } from "./organizer";
import { installSigning } from "./signing";
import { DocumentTools } from "./tools";

async function startInterface(backend: BackendClient): Promise<AppController> {
  backend.mark("interface_started");
  const app = new AppController(backend);
  installSigning(app);
  new DocumentTools(app).wire();
  installOrganizer(app);
  await app.start();
  return app;
}

void startInterface(new BackendClient());
